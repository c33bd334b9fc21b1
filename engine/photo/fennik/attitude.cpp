#include "photo/fennik/attitude.hpp"

#include <Eigen/SVD>
#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>

#include <algorithm>
#include <cmath>
#include <map>
#include <numbers>
#include <numeric>
#include <optional>
#include <thread>

#include "base/pool.hpp"
#include "photo/brasken/heading.hpp"

namespace velmora::fennik {

namespace {

double point_at(const cv::Mat& pts, int r, int c) {
  return pts.depth() == CV_64F ? pts.at<double>(r, c) : (double)pts.at<float>(r, c);
}

std::optional<RelativeRotation> one_pair(const scene::Camera& ci, const scene::Camera& cj,
                                         const ImageFeatures& fi, const ImageFeatures& fj,
                                         const Pair& pr, const MatchIdx& idx,
                                         long long min_inliers) {
  const int m = (int)idx.rows();
  if (m < std::max<long long>(5, min_inliers) || !fi.present || !fj.present) return std::nullopt;
  const Eigen::Matrix3d Ki = ci.K.inverse(), Kj = cj.K.inverse();
  std::vector<cv::Point2d> a, b;
  a.reserve((size_t)m);
  b.reserve((size_t)m);
  for (int r = 0; r < m; ++r) {
    const int ki = (int)idx(r, 0), kj = (int)idx(r, 1);
    if (ki < 0 || ki >= fi.pts.rows || kj < 0 || kj >= fj.pts.rows) return std::nullopt;
    const Eigen::Vector3d u =
        Ki * Eigen::Vector3d(point_at(fi.pts, ki, 0), point_at(fi.pts, ki, 1), 1.0);
    const Eigen::Vector3d v =
        Kj * Eigen::Vector3d(point_at(fj.pts, kj, 0), point_at(fj.pts, kj, 1), 1.0);
    a.emplace_back(u[0] / u[2], u[1] / u[2]);
    b.emplace_back(v[0] / v[2], v[1] / v[2]);
  }
  // Two pixels at the mean focal length in normalised image units, and no less than 0.003
  // (about 0.2 degrees): the rays of a photograph without lens data still carry its
  // distortion, several pixels towards the corners of a large frame, and the rotation is
  // wanted to a degree, not to a pixel.
  const double f = 0.5 * (ci.K(0, 0) + cj.K(0, 0));
  const double thr = std::max(2.0 / std::max(f, 1.0), 0.003);
  // The vision library's generator of this thread, seeded for the pair and given back.
  cv::RNG& rng = cv::theRNG();
  const uint64 keep = rng.state;
  rng.state = 0x9E3779B97F4A7C15ULL ^ ((uint64)pr.first * 1000003ULL + (uint64)pr.second);
  std::optional<RelativeRotation> out;
  try {
    cv::Mat mask;
    cv::Mat E =
        cv::findEssentialMat(a, b, cv::Mat::eye(3, 3, CV_64F), cv::RANSAC, 0.999, thr, 2000, mask);
    if (!E.empty() && E.rows >= 3 && E.cols == 3) {
      E = E.rowRange(0, 3).clone();
      cv::Mat R, t;
      const int n = cv::recoverPose(E, a, b, cv::Mat::eye(3, 3, CV_64F), R, t, mask);
      if (n >= min_inliers && R.rows == 3 && R.cols == 3) {
        RelativeRotation rr;
        rr.pair = pr;
        for (int r = 0; r < 3; ++r)
          for (int c = 0; c < 3; ++c) rr.R(r, c) = R.at<double>(r, c);
        rr.inliers = n;
        out = rr;
      }
    }
  } catch (const cv::Exception&) {
    out.reset();  // degenerate geometry: the pair says nothing of the rotation
  }
  rng.state = keep;
  return out;
}

}  // namespace

double rotation_deg(const Eigen::Matrix3d& R) {
  const double c = std::clamp((R.trace() - 1.0) / 2.0, -1.0, 1.0);
  return std::acos(c) * 180.0 / std::numbers::pi;
}

std::vector<RelativeRotation> relative_rotations(const std::vector<scene::Camera>& cams,
                                                 const std::vector<ImageFeatures>& feats,
                                                 const PairMatches& matches, long long min_inliers,
                                                 int workers) {
  // Each pair on one thread with its own seed: the result does not depend on the count.
  if (workers <= 0) workers = std::max(3, (int)std::thread::hardware_concurrency());
  auto got = parallel_map(matches.size(), workers, [&](size_t e) {
    const auto& [pr, idx] = matches[e];
    if (pr.first < 0 || pr.second < 0 || (size_t)pr.first >= cams.size() ||
        (size_t)pr.second >= cams.size() || (size_t)pr.first >= feats.size() ||
        (size_t)pr.second >= feats.size())
      return std::optional<RelativeRotation>();
    return one_pair(cams[(size_t)pr.first], cams[(size_t)pr.second], feats[(size_t)pr.first],
                    feats[(size_t)pr.second], pr, idx, min_inliers);
  });
  std::vector<RelativeRotation> out;
  for (auto& g : got)
    if (g) out.push_back(std::move(*g));
  return out;
}

std::vector<AttitudeFix> attitude_fixes(const std::vector<scene::Camera>& cams,
                                        const std::vector<RelativeRotation>& rel,
                                        double tol_deg) {
  // What a pair shows of the records: R0_j R_rel R0_i^T, near the identity when both
  // records agree with the photographs.
  const long long n = (long long)cams.size();
  std::vector<brasken::HeadingPair> hp;
  for (const RelativeRotation& r : rel) {
    const auto [i, j] = r.pair;
    if (i < 0 || j < 0 || i >= n || j >= n) continue;
    hp.push_back({i, j, cams[(size_t)j].R * r.R * cams[(size_t)i].R.transpose(), r.inliers});
  }
  std::vector<AttitudeFix> out;
  for (const brasken::HeadingTurn& t : brasken::check_headings(n, hp, tol_deg).turns) {
    AttitudeFix f;
    f.cam = (int)t.photo;
    // A wrong record is a wrong heading: the turn about the vertical is taken and the
    // recorded tilt kept. The rays of photographs without lens data or a calibrated focal
    // length show the tilt a degree or so off, more than a gimbal records it, and a
    // start tilted so steers such a block to a bowed solution. A tilt beyond the
    // tolerance is a fault of its own, and the pairs' full turn is taken.
    Eigen::Matrix3d T = t.T;
    const Eigen::Matrix3d Tz = brasken::vertical_turn(brasken::vertical_deg(T));
    if (brasken::turn_deg(Tz.transpose() * T) < tol_deg) T = Tz;
    f.R0 = brasken::nearest_rotation(T * cams[(size_t)t.photo].R);
    f.deg = t.deg;
    f.pairs = t.pairs;
    out.push_back(f);
  }
  return out;
}

}  // namespace velmora::fennik
