/*
 * Builds camera poses from solver parameters and takes lens distortion out of keypoints. A
 * parameter row passes through rodrigues and is applied to a starting pose. Keypoints go from
 * undistorted_feats through undistort_keypoints and undistort_pts to one template that does the
 * arithmetic in double for both precisions. The functions keep no state between calls, and
 * mismatched list lengths throw before any element is read.
 */
#include "photo/fennik/camera_model.hpp"

#include <cmath>
#include <string>

#include "base/errors.hpp"

namespace velmora::fennik {

Eigen::Matrix3d rodrigues(const Eigen::Vector3d& w) {
  const double th = w.norm();
  // Below 1e-9 the axis is masked to zero, which leaves exactly the identity.
  Eigen::Vector3d u =
      th < 1e-9 ? Eigen::Vector3d::Zero() : Eigen::Vector3d(w / std::max(th, 1e-12));
  // X is the cross-product matrix of the unit axis, so X * v equals u cross v.
  Eigen::Matrix3d X = Eigen::Matrix3d::Zero();
  X(0, 1) = -u.z();
  X(0, 2) = u.y();
  X(1, 0) = u.z();
  X(1, 2) = -u.x();
  X(2, 0) = -u.y();
  X(2, 1) = u.x();
  // For w = (0, 0, pi/2) the sine and cosine factors are both 1 and the sum is
  // [[0,-1,0],[1,0,0],[0,0,1]], which turns x into y.
  return Eigen::Matrix3d::Identity() + std::sin(th) * X + (1.0 - std::cos(th)) * (X * X);
}

std::vector<Eigen::Matrix3d> rodrigues_batch(const Eigen::Ref<const RotVecs>& w) {
  std::vector<Eigen::Matrix3d> out;
  out.reserve((size_t)w.rows());
  for (Eigen::Index i = 0; i < w.rows(); ++i) out.push_back(rodrigues(w.row(i).transpose()));
  return out;
}

std::vector<Pose> poses_from_params(const std::vector<Eigen::Matrix3d>& R0,
                                    const std::vector<Eigen::Vector3d>& C0,
                                    const Eigen::Ref<const CamParams>& params) {
  const size_t n = (size_t)params.rows();
  if (R0.size() != n || C0.size() != n)
    throw ValueError("camera parameter rows (" + std::to_string(n) +
                     ") do not match the cameras (" + std::to_string(R0.size()) + ")");
  std::vector<Pose> out;
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    Eigen::Vector3d wv = params.block<1, 3>((Eigen::Index)i, 0).transpose();
    Eigen::Vector3d dc = params.block<1, 3>((Eigen::Index)i, 3).transpose();
    // R0 maps camera to world, so multiplying on the left turns the camera about world axes. The
    // centre shift is also in world axes and is not rotated. A row of zeros gives back the
    // starting pose.
    out.push_back({rodrigues(wv) * R0[i], C0[i] + dc});
  }
  return out;
}

std::vector<Pose> poses_from_params(const std::vector<scene::Camera>& cams,
                                    const Eigen::Ref<const CamParams>& params) {
  // The length check is left to the overload called at the end.
  std::vector<Eigen::Matrix3d> R0;
  std::vector<Eigen::Vector3d> C0;
  R0.reserve(cams.size());
  C0.reserve(cams.size());
  for (const scene::Camera& c : cams) {
    R0.push_back(c.R);
    C0.push_back(c.C);
  }
  return poses_from_params(R0, C0, params);
}

Eigen::Matrix3d scaled_K(const Eigen::Matrix3d& K, double sf) {
  Eigen::Matrix3d out = K;
  // Only the diagonal scales and the principal point stays put: with sf = 0.02 a focal length of
  // 3000 becomes 3060.
  out(0, 0) *= (1.0 + sf);
  out(1, 1) *= (1.0 + sf);
  return out;
}

bool has_distortion(const std::vector<double>& k) {
  if (k.empty()) return false;
  // Stops at four entries because undistort_impl reads no more than k1, k2, p1 and p2.
  for (size_t i = 0; i < k.size() && i < 4; ++i)
    if (k[i] != 0.0) return true;
  return false;
}

namespace {

template <class P>
P undistort_impl(const Eigen::Ref<const P>& pts, const Eigen::Matrix3d& K, double f,
                 const std::vector<double>& k) {
  using S = typename P::Scalar;
  // Returning early also spares the points the rounding of a trip through normalised coordinates.
  if (!has_distortion(k)) return P(pts);
  const double k1 = k.size() > 0 ? k[0] : 0.0;
  const double k2 = k.size() > 1 ? k[1] : 0.0;
  const double p1 = k.size() > 2 ? k[2] : 0.0;
  const double p2 = k.size() > 3 ? k[3] : 0.0;
  const double cx = K(0, 2), cy = K(1, 2);
  P out(pts.rows(), 2);
  for (Eigen::Index r = 0; r < pts.rows(); ++r) {
    const double xd = ((double)pts(r, 0) - cx) / f;
    const double yd = ((double)pts(r, 1) - cy) / f;
    // The distorted position is the first guess, which is close when the distortion is small.
    double xn = xd, yn = yd;
    // Each pass evaluates the distortion at the current estimate and solves the model for a new
    // one. With k1 = 0.05 alone and xd = 1, yd = 0, xn goes 1, 0.9524, 0.9566, 0.9562. The pass
    // count is fixed, with no convergence test.
    for (int it = 0; it < 8; ++it) {
      const double r2 = xn * xn + yn * yn;
      const double fac = 1.0 + k1 * r2 + k2 * r2 * r2;
      const double dx = 2.0 * p1 * xn * yn + p2 * (r2 + 2.0 * xn * xn);
      const double dy = p1 * (r2 + 2.0 * yn * yn) + 2.0 * p2 * xn * yn;
      const double nx = (xd - dx) / fac;
      const double ny = (yd - dy) / fac;
      xn = nx;
      yn = ny;
    }
    // Uses the same f as the normalisation, so results are pixels of a distortion-free camera with
    // that focal length.
    out(r, 0) = (S)(xn * f + cx);
    out(r, 1) = (S)(yn * f + cy);
  }
  return out;
}

}  // namespace

Points2d undistort_pts(const Eigen::Ref<const Points2d>& pts, const Eigen::Matrix3d& K, double f,
                       const std::vector<double>& k) {
  return undistort_impl<Points2d>(pts, K, f, k);
}

Points2f undistort_pts(const Eigen::Ref<const Points2f>& pts, const Eigen::Matrix3d& K, double f,
                       const std::vector<double>& k) {
  return undistort_impl<Points2f>(pts, K, f, k);
}

cv::Mat undistort_keypoints(const cv::Mat& pts, const Eigen::Matrix3d& K, double f,
                            const std::vector<double>& k) {
  const int n = pts.rows;
  if (pts.depth() == CV_64F) {
    // The Map below assumes tightly packed rows, so a view with a row stride is cloned first. A
    // continuous matrix is only shared, and is read but not written.
    cv::Mat src = pts.isContinuous() ? pts : pts.clone();
    Eigen::Map<const Points2d> m(src.ptr<double>(), n, 2);
    Points2d r = undistort_pts(m, K, f, k);
    cv::Mat out(n, 2, CV_64F);
    // Points2d is row-major, so its x, y pairs already lie in the order of the output matrix.
    if (n) std::copy(r.data(), r.data() + 2 * n, out.ptr<double>());
    return out;
  }
  cv::Mat src;
  // Integer and other depths become float here, since the Map reads the buffer as float.
  pts.convertTo(src, CV_32F);
  if (!src.isContinuous()) src = src.clone();
  Eigen::Map<const Points2f> m(src.ptr<float>(), n, 2);
  Points2f r = undistort_pts(m, K, f, k);
  cv::Mat out(n, 2, CV_32F);
  if (n) std::copy(r.data(), r.data() + 2 * n, out.ptr<float>());
  return out;
}

std::vector<ImageFeatures> undistorted_feats(const std::vector<ImageFeatures>& feats,
                                             const std::vector<scene::Camera>& cams, double sf,
                                             const std::vector<double>& k) {
  if (feats.size() != cams.size())
    throw ValueError("feature list and camera list differ in length");
  std::vector<ImageFeatures> out;
  out.reserve(feats.size());
  for (size_t i = 0; i < feats.size(); ++i) {
    const ImageFeatures& in = feats[i];
    ImageFeatures o;
    o.present = in.present;
    o.des = in.des;  // shared buffer
    if (in.present) {
      const Eigen::Matrix3d& K = cams[i].K;
      // K goes in unscaled because only its principal point is read; the correction enters through
      // the focal argument alone. An absent entry skips this and keeps empty points.
      o.pts = undistort_keypoints(in.pts, K, K(0, 0) * (1.0 + sf), k);
    }
    out.push_back(std::move(o));
  }
  return out;
}

}  // namespace velmora::fennik
