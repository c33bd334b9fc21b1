/*
 * Solves for one 3D point per track by linear least squares and marks the points that can be used.
 * Poses and intrinsics are first turned into one projection and one inverse matrix per camera,
 * which the workers then only read. Each track fills its own output row and flag, so no lock is
 * needed. The flags then go with the camera centres into the box test that gives the final mask.
 */
#include "photo/fennik/triangulation.hpp"

#include <Eigen/Dense>
#include <Eigen/SVD>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "base/cpus.hpp"
#include "base/errors.hpp"
#include "base/pool.hpp"

namespace velmora::fennik {

Eigen::Vector2d KeypointView::at(std::int64_t j) const {
  if (j < 0 || j >= n)
    throw IndexError("index " + std::to_string(j) + " is out of bounds for " + std::to_string(n) +
                     " keypoints");
  if (f32) return {(double)f32[2 * j], (double)f32[2 * j + 1]};
  return {f64[2 * j], f64[2 * j + 1]};
}

Eigen::Matrix3d focal_scaled(const Eigen::Matrix3d& K, double sf) {
  Eigen::Matrix3d out = K;
  out(0, 0) *= 1.0 + sf;
  out(1, 1) *= 1.0 + sf;
  return out;
}

namespace {

void check_image(int k, size_t n, const char* what) {
  if (k < 0 || (size_t)k >= n)
    throw IndexError("image index " + std::to_string(k) + " is out of range for " +
                     std::to_string(n) + " " + what);
}

}  // namespace

Mask sane_points(const Eigen::Ref<const Points3>& X, const Eigen::Ref<const Points3>& C,
                 const std::optional<Mask>& valid, double far) {
  // The length is checked here because the overload called below gets a bare pointer without a
  // size; an absent mask becomes a null pointer.
  if (valid && (Eigen::Index)valid->size() != X.rows())
    throw ValueError("valid has " + std::to_string(valid->size()) + " entries for " +
                     std::to_string(X.rows()) + " points");
  return sane_points(X, C, valid ? valid->data() : nullptr, far);
}

Triangulated triangulate_tracks(const std::vector<Track>& tracks, const Keypoints& feats,
                                const std::vector<Eigen::Matrix3d>& K, const PoseList& pose,
                                double sf, double far) {
  const size_t ncam = K.size();
  if (pose.R.size() < ncam || pose.C.size() < ncam)
    throw IndexError("the pose list holds fewer entries than there are cameras");
  std::vector<Eigen::Matrix<double, 3, 4>> P(ncam);
  std::vector<Eigen::Matrix3d> Kinv(ncam);
  for (size_t i = 0; i < ncam; ++i) {
    const Eigen::Matrix3d Rt = pose.R[i].transpose();
    P[i].leftCols<3>() = Rt;
    P[i].col(3) = -Rt * pose.C[i];
    Kinv[i] = focal_scaled(K[i], sf).inverse();
  }
  const size_t m = tracks.size();
  Triangulated out;
  out.X = Points3::Zero((Eigen::Index)m, 3);
  Mask ok(m, 0);
  // An image index must be valid for both the camera matrices and the keypoint lists, so the
  // shorter one sets the limit.
  const size_t nimg = std::min(ncam, feats.size());
  auto one = [&](size_t t) {
    const Track& tr = tracks[t];
    Eigen::Matrix<double, Eigen::Dynamic, 4> A(2 * (Eigen::Index)tr.size(), 4);
    for (size_t o = 0; o < tr.size(); ++o) {
      const int k = tr[o].first;
      check_image(k, nimg, "images");
      const Eigen::Vector2d uv = feats[(size_t)k].at(tr[o].second);
      const Eigen::Vector3d x = Kinv[(size_t)k] * Eigen::Vector3d(uv.x(), uv.y(), 1.0);
      const auto& Pk = P[(size_t)k];
      // Camera coordinates are depth times (x, y, 1), so both rows give zero at the true point.
      // With R = I, C = 0 and x = 0.5 the first row is (-1, 0, 0.5, 0), which vanishes at (1, 0,
      // 2, 1).
      A.row(2 * (Eigen::Index)o) = x(0) * Pk.row(2) - Pk.row(0);
      A.row(2 * (Eigen::Index)o + 1) = x(1) * Pk.row(2) - Pk.row(1);
    }
    if (A.rows() == 0) return;
    Eigen::Vector4d h;
    // Two observations already give four rows; only a single one takes the padded branch. Singular
    // values come sorted downwards, so column 3 belongs to the smallest.
    if (A.rows() >= 4) {
      Eigen::JacobiSVD<Eigen::Matrix<double, Eigen::Dynamic, 4>> svd(A, Eigen::ComputeFullV);
      h = svd.matrixV().col(3);
    } else {
      // Fewer rows than unknowns: the null space holds the last right singular vector of
      // the square padding, as a full SVD of A would give.
      Eigen::Matrix4d Af = Eigen::Matrix4d::Zero();
      Af.topRows(A.rows()) = A;
      Eigen::JacobiSVD<Eigen::Matrix4d> svd(Af, Eigen::ComputeFullV);
      h = svd.matrixV().col(3);
    }
    // h has unit length, so a tiny last entry means a point near infinity; its row stays zero and
    // its flag 0.
    if (std::abs(h(3)) < 1e-12) return;
    out.X.row((Eigen::Index)t) = (h.head<3>() / h(3)).transpose();
    ok[t] = 1;
  };
  // Tracks are independent; a worker error (a bad index) reaches the caller.
  const int workers = m >= 20000 ? std::min(8, usable_cpus()) : 1;
  parallel_for(m, workers, one);
  Points3 C((Eigen::Index)pose.size(), 3);
  for (size_t i = 0; i < pose.size(); ++i) C.row((Eigen::Index)i) = pose.C[i].transpose();
  out.ok = sane_points(out.X, C, ok.data(), far);
  return out;
}

}  // namespace velmora::fennik
