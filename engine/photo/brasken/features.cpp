#include "photo/brasken/features.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>

#include <opencv2/calib3d.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "base/errors.hpp"
#include "photo/brasken/camera.hpp"

namespace velmora::brasken {

namespace {
// Fixed-point steps of the keypoint undistortion: until the point reprojects to within
// 1e-9 px, at most 100.
const cv::TermCriteria kUndistortCriteria = undistort_criteria();
}  // namespace

std::vector<int> spread_keypoints(const std::vector<cv::KeyPoint>& kp, int n, cv::Size image,
                                  int grid) {
  std::vector<int> all(kp.size());
  for (size_t i = 0; i < kp.size(); ++i) all[i] = (int)i;
  if (n <= 0 || (size_t)n >= kp.size()) return all;
  grid = std::max(1, grid);
  // Buckets by (cell, octave), each strongest first (ties: detector order).
  std::map<long long, std::vector<int>> buckets;
  for (int i : all) {
    const cv::KeyPoint& k = kp[(size_t)i];
    const int cx = std::clamp((int)(k.pt.x * grid / std::max(1, image.width)), 0, grid - 1);
    const int cy = std::clamp((int)(k.pt.y * grid / std::max(1, image.height)), 0, grid - 1);
    int octave = k.octave & 255;
    if (octave >= 128) octave -= 256;
    buckets[((long long)(cy * grid + cx) << 16) + (octave + 128)].push_back(i);
  }
  std::vector<std::vector<int>*> lists;
  for (auto& [key, v] : buckets) {
    std::stable_sort(v.begin(), v.end(),
                     [&](int a, int b) { return kp[(size_t)a].response > kp[(size_t)b].response; });
    lists.push_back(&v);
  }
  // Rounds: the r-th strongest of every bucket, strongest first within the round.
  std::vector<int> keep;
  keep.reserve((size_t)n);
  for (size_t r = 0; (int)keep.size() < n; ++r) {
    std::vector<int> round;
    for (auto* v : lists)
      if (r < v->size()) round.push_back((*v)[r]);
    std::stable_sort(round.begin(), round.end(), [&](int a, int b) {
      return kp[(size_t)a].response > kp[(size_t)b].response ||
             (kp[(size_t)a].response == kp[(size_t)b].response && a < b);
    });
    for (int i : round) {
      if ((int)keep.size() == n) break;
      keep.push_back(i);
    }
  }
  std::sort(keep.begin(), keep.end());
  return keep;
}

namespace {

using Detect = std::function<void(const cv::Mat&, std::vector<cv::KeyPoint>&, cv::Mat&)>;

std::optional<Features> features_with(const Settings& s, const MetaRecord& m, const Detect& detect,
                                      double* mean_out) {
  if (mean_out) *mean_out = 0.0;
  // Half size inside the decoder, so the full-resolution pixels are never produced; the
  // EXIF orientation is applied, as the record's w and h assume.
  cv::Mat img;
  try {
    img = cv::imread(m.path, cv::IMREAD_REDUCED_GRAYSCALE_2);
  } catch (const cv::Exception&) {
    img.release();
  }
  if (img.empty()) return std::nullopt;
  if (m.w <= 0) throw ValueError("photograph width must be positive");
  if (s.FEATURE_SIDE <= 0) throw ValueError("FEATURE_SIDE must be positive");

  double k = (double)s.FEATURE_SIDE / (double)std::max(img.rows, img.cols);
  cv::Mat work;
  if (k < 1.0)
    cv::resize(img, work, cv::Size(), k, k, cv::INTER_AREA);
  else
    work = img;
  double sc = (double)work.cols / (double)m.w;
  double mean = cv::mean(work)[0];
  if (mean_out) *mean_out = mean;

  std::vector<cv::KeyPoint> kp;
  cv::Mat des;
  detect(work, kp, des);
  if (des.empty() || (int)kp.size() < MIN_KEYPOINTS) return std::nullopt;

  Features out;
  out.mean = mean;
  out.des = des;
  out.pts.resize(kp.size());
  // Single precision throughout, as the positions are stored.
  const float scf = (float)sc;
  for (size_t i = 0; i < kp.size(); ++i)
    out.pts[i] = cv::Point2f(kp[i].pt.x / scf, kp[i].pt.y / scf);

  if (m.dewarp) {
    Eigen::Matrix3d K = cam_matrix(m);
    cv::Mat Kc(3, 3, CV_64F);
    for (int r = 0; r < 3; ++r)
      for (int c = 0; c < 3; ++c) Kc.at<double>(r, c) = K(r, c);
    std::array<double, 5> dc = dist_coeffs(*m.dewarp);
    cv::Mat D(1, 5, CV_64F, dc.data());
    cv::Mat src((int)out.pts.size(), 1, CV_64FC2);
    for (size_t i = 0; i < out.pts.size(); ++i)
      src.at<cv::Vec2d>((int)i) = cv::Vec2d(out.pts[i].x, out.pts[i].y);
    cv::Mat dst;
    // OpenCV's default of five fixed-point steps leaves up to a pixel or two in the
    // corners of a strongly distorted lens (and a few hundredths of a pixel well inside
    // them), enough to bend the block's heights: iterate until the points reproject.
    cv::undistortPoints(src, dst, Kc, D, cv::noArray(), Kc, kUndistortCriteria);
    for (size_t i = 0; i < out.pts.size(); ++i) {
      cv::Vec2d p = dst.at<cv::Vec2d>((int)i);
      out.pts[i] = cv::Point2f((float)p[0], (float)p[1]);
    }
  }
  return out;
}

}  // namespace

long long detector_bytes(long long side) {
  const double s = (double)std::max(side, 1LL);
  return (long long)std::ceil(DETECTOR_BYTES_PX * s * s);
}

std::optional<Features> compute_features(const Settings& s, const MetaRecord& m,
                                         cv::Feature2D* sift, int nfeat, double* mean_out) {
  cv::Ptr<cv::SIFT> own;
  if (!sift) {
    own = cv::SIFT::create(std::max(nfeat, 0));
    sift = own.get();
  }
  return features_with(
      s, m,
      [sift](const cv::Mat& work, std::vector<cv::KeyPoint>& kp, cv::Mat& des) {
        sift->detectAndCompute(work, cv::noArray(), kp, des);
      },
      mean_out);
}

std::optional<Features> compute_features_spread(const Settings& s, const MetaRecord& m,
                                                cv::Feature2D* sift, int nfeat, double* mean_out) {
  cv::Ptr<cv::SIFT> own;
  if (!sift) {
    own = cv::SIFT::create(0);
    sift = own.get();
  }
  return features_with(
      s, m,
      [sift, nfeat](const cv::Mat& work, std::vector<cv::KeyPoint>& kp, cv::Mat& des) {
        std::vector<cv::KeyPoint> found;
        sift->detect(work, found);
        const std::vector<int> keep = spread_keypoints(found, nfeat, work.size());
        kp.clear();
        for (int i : keep) kp.push_back(found[(size_t)i]);
        if (kp.empty()) {
          des.release();
          return;
        }
        sift->compute(work, kp, des);
      },
      mean_out);
}

}  // namespace velmora::brasken
