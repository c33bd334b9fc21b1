/*
 * Turns matched key points into 3D points and measures how widely their viewing rays spread.
 * triangulate solves each requested track linearly, then tests depth, reprojection error and ray
 * angle in that order, and writes the result row only after all three pass. track_stats takes
 * points that already exist and counts their cameras. Both build unit rays from the point towards
 * the camera centres and leave the angle to widest_angle, calling it with two rows or more.
 */
#include "dense/tolvane/geometry.hpp"

#include <cmath>
#include <limits>

#include <Eigen/Dense>
#include <opencv2/calib3d.hpp>
#include <opencv2/core/eigen.hpp>

#include "base/errors.hpp"

namespace velmora::tolvane {

Vec3 cam_center(const Mat3& R, const Vec3& t) { return -R.transpose() * t; }

Vec3 rvec_of(const Mat3& R) {
  cv::Mat r, v;
  cv::eigen2cv(R, r);
  cv::Rodrigues(r, v);
  return Vec3(v.at<double>(0), v.at<double>(1), v.at<double>(2));
}

double widest_angle(const Points3& D) {
  const Eigen::MatrixXd G = D * D.transpose();
  // The smallest cosine belongs to the widest pair: rays 60 degrees apart give 0.5, hence 60.
  // Rounding can push a dot product just past 1, where acos would return NaN, so the value is
  // clipped first.
  double s = G.minCoeff();
  s = std::min(1.0, std::max(-1.0, s));
  return std::acos(s) * 180.0 / M_PI;
}

namespace {

const Eigen::Vector2d key_at(const std::vector<Points2d>& U, int i, int k) {
  if (i < 0 || (size_t)i >= U.size()) throw IndexError("list index out of range");
  const Points2d& u = U[(size_t)i];
  if (k < 0 || k >= u.rows())
    throw IndexError("index " + std::to_string(k) + " is out of bounds for axis 0 with size " +
                     std::to_string(u.rows()));
  return u.row(k).transpose();
}

}  // namespace

TriResult triangulate(const std::vector<std::int64_t>& ids, const std::vector<Track>& tracks,
                      const std::vector<Points2d>& U, const RegSet& reg,
                      const std::vector<Mat3>& R, const std::vector<Vec3>& t,
                      const std::vector<Mat3>& K, double min_ang, double thr) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  TriResult out;
  // Results start out rejected, so each later continue simply leaves a NaN row and a zero flag.
  // Row a belongs to ids[a], not to the track number.
  out.X = Points3::Constant((Eigen::Index)ids.size(), 3, nan);
  out.ok.assign(ids.size(), 0);
  // Per registered photograph, once: [R | t], K^-1 and the centre.
  const size_t n_img = std::max({R.size(), t.size(), K.size()});
  std::vector<Eigen::Matrix<double, 3, 4>> P(n_img);
  std::vector<Mat3> Kinv(n_img);
  std::vector<Vec3> Cc(n_img);
  std::vector<char> is_reg(n_img, 0);
  for (int i : reg) {
    if (i < 0 || (size_t)i >= R.size() || (size_t)i >= t.size() || (size_t)i >= K.size())
      throw IndexError("list index out of range");
    P[i].leftCols<3>() = R[i];
    P[i].col(3) = t[i];
    Kinv[i] = K[i].inverse();
    Cc[i] = cam_center(R[i], t[i]);
    is_reg[i] = 1;
  }
  std::vector<std::pair<int, Eigen::Vector2d>> used;
  Eigen::Matrix<double, Eigen::Dynamic, 4> A;
  for (size_t a = 0; a < ids.size(); ++a) {
    const std::int64_t tid = ids[a];
    if (tid < 0 || (size_t)tid >= tracks.size()) throw IndexError("list index out of range");
    used.clear();
    for (const auto& [i, k] : tracks[(size_t)tid]) {
      // Unregistered photographs are skipped before the key point lookup, so a bad key index there
      // raises nothing.
      if (i < 0 || (size_t)i >= n_img || !is_reg[(size_t)i]) continue;
      used.emplace_back(i, key_at(U, i, k));
    }
    // Each observation gives two equations, and the three unknown coordinates need at least two
    // observations.
    if (used.size() < 2) continue;
    A.resize((Eigen::Index)(2 * used.size()), 4);
    for (size_t o = 0; o < used.size(); ++o) {
      const auto& [i, uv] = used[o];
      const Vec3 x = Kinv[i] * Vec3(uv.x(), uv.y(), 1.0);
      // With x = K^-1 (u, v, 1), the projection says x(0) = (P0 X) / (P2 X); multiplying out the
      // depth makes it linear in the homogeneous point X.
      A.row((Eigen::Index)(2 * o)) = x(0) * P[i].row(2) - P[i].row(0);
      A.row((Eigen::Index)(2 * o + 1)) = x(1) * P[i].row(2) - P[i].row(1);
    }
    Eigen::JacobiSVD<Eigen::MatrixXd> svd(A, Eigen::ComputeFullV);
    // Singular values come in decreasing order, so the last column of V is the unit vector that
    // minimises |A h|.
    const Eigen::Vector4d h = svd.matrixV().col(3);
    // A vanishing fourth coordinate means a point at or near infinity, and the division below
    // would blow up.
    if (std::abs(h(3)) < 1e-12) continue;
    const Vec3 Xw = h.head<3>() / h(3);
    bool good = true;
    Points3 D((Eigen::Index)used.size(), 3);
    for (size_t o = 0; o < used.size() && good; ++o) {
      const auto& [i, uv] = used[o];
      const Vec3 Xc = R[i] * Xw + t[i];
      // The linear solution can land behind a camera, and the depth must also be positive before q
      // is divided by it.
      if (Xc(2) <= 1e-9) {
        good = false;
        break;
      }
      const Vec3 q = K[i] * Xc;
      const double e = std::hypot(q(0) / q(2) - uv.x(), q(1) / q(2) - uv.y());
      if (e > thr) {
        good = false;
        break;
      }
      const Vec3 d = Cc[i] - Xw;
      D.row((Eigen::Index)o) = (d / std::max(d.norm(), 1e-12)).transpose();
    }
    if (!good) continue;
    // Nearly parallel rays fix depth poorly. Two observations from one photograph have the same
    // ray, so they fail here under the default min_ang.
    if (widest_angle(D) < min_ang) continue;
    out.X.row((Eigen::Index)a) = Xw.transpose();
    out.ok[a] = 1;
  }
  return out;
}

TrackStats track_stats(const Eigen::Ref<const Points3>& X, const std::vector<Track>& trks,
                       const Eigen::Ref<const Points3>& C, const RegSet& reg) {
  const Eigen::Index m = X.rows();
  TrackStats out;
  out.nobs.assign((size_t)m, 0);
  out.ang.assign((size_t)m, 0.0f);
  for (size_t k = 0; k < trks.size(); ++k) {
    if ((Eigen::Index)k >= m)
      throw IndexError("index " + std::to_string(k) + " is out of bounds for axis 0 with size " +
                       std::to_string(m));
    // The set counts a photograph once even if the track observes it several times.
    std::set<int> cams;
    for (const auto& ob : trks[k])
      if (reg.count(ob.first)) cams.insert(ob.first);
    out.nobs[k] = (std::int32_t)cams.size();
    if (cams.size() < 2) continue;
    Points3 D((Eigen::Index)cams.size(), 3);
    Eigen::Index r = 0;
    for (int c : cams) {
      if (c < 0 || c >= C.rows())
        throw IndexError("index " + std::to_string(c) + " is out of bounds for axis 0 with size " +
                         std::to_string(C.rows()));
      const Vec3 d = C.row(c).transpose() - X.row((Eigen::Index)k).transpose();
      D.row(r++) = (d / std::max(d.norm(), 1e-12)).transpose();
    }
    out.ang[k] = (float)widest_angle(D);
  }
  return out;
}

}  // namespace velmora::tolvane
