#include "photo/brasken/features.hpp"

#include <algorithm>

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

std::optional<Features> compute_features(const Settings& s, const MetaRecord& m,
                                         cv::Feature2D* sift, int nfeat, double* mean_out) {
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
  if (k < 1.0) cv::resize(img, work, cv::Size(), k, k, cv::INTER_AREA);
  else work = img;
  double sc = (double)work.cols / (double)m.w;
  double mean = cv::mean(work)[0];
  if (mean_out) *mean_out = mean;

  cv::Ptr<cv::SIFT> own;
  if (!sift) {
    own = cv::SIFT::create(std::max(nfeat, 0));
    sift = own.get();
  }
  std::vector<cv::KeyPoint> kp;
  cv::Mat des;
  sift->detectAndCompute(work, cv::noArray(), kp, des);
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

}  // namespace velmora::brasken
