/*
 * Finds the ground a camera covers by casting rays through the frame border onto horizontal
 * planes. ground_points takes its directions from rays and stops them at slant_limit; bbox runs it
 * on two planes and merges the outlines into one padded rectangle. The nadir test and the ray
 * angle stand apart from that chain. No state is kept between calls.
 */
#include "core/footprint/footprint.hpp"

#include <cmath>
#include <limits>

#include "base/errors.hpp"

namespace velmora::footprint {

Rays rays(const Eigen::Matrix3d& Rcw, const Intrinsics& k, long long n) {
  if (n < 0) n = 0;
  const long long N = 4 * n;
  Eigen::Matrix<double, Eigen::Dynamic, 3, Eigen::RowMajor> cam(N, 3);
  for (long long i = 0; i < n; ++i) {
    // t stops at (n - 1) / n, 7/8 for n = 8, because the end corner of an edge is the t = 0 sample
    // of the next one.
    double t = (double)i / (double)n;
    const double uv[4][2] = {
        {t * k.w, 0.0}, {k.w, t * k.h}, {(1.0 - t) * k.w, k.h}, {0.0, (1.0 - t) * k.h}};
    for (int e = 0; e < 4; ++e) {
      long long r = e * n + i;
      cam(r, 0) = (uv[e][0] - k.cx) / k.fx;
      cam(r, 1) = (uv[e][1] - k.cy) / k.fy;
      cam(r, 2) = 1.0;
    }
  }
  Rays d = cam * Rcw.transpose();
  for (long long r = 0; r < N; ++r) d.row(r) /= d.row(r).norm();
  return d;
}

double slant_limit(double H, double f, std::optional<double> max_gsd, double far) {
  double s = far * H;
  if (max_gsd && *max_gsd > 0) {
    // Solves s * s / (f * H) = max_gsd, a pixel's ground size stretched by the oblique view. With
    // max_gsd 0.05, f 2000 and H 100 the cap is sqrt(10000) = 100, below far * H = 400 for far 4.
    double q = *max_gsd * f * H;
    if (q < 0) throw ValueError("math domain error");
    double cap = std::sqrt(q);
    s = std::min(s, cap);
  }
  return s;
}

std::optional<Outline> ground_points(const Eigen::Matrix3d& Rcw, const Eigen::Vector3d& C,
                                     const Intrinsics& k, double z, double far,
                                     std::optional<double> max_gsd, long long n) {
  double H = C.z() - z;
  if (H <= 0) return std::nullopt;  // a NaN height goes on, as array arithmetic would
  Rays d = rays(Rcw, k, n);
  double smax = slant_limit(H, (k.fx + k.fy) / 2.0, max_gsd, far);
  Outline pts(d.rows(), 2);
  for (Eigen::Index r = 0; r < d.rows(); ++r) {
    double dz = d(r, 2);
    // The rays have unit length, so H / -dz is a distance: H 100 and dz -0.5 give 200. Level and
    // rising rays miss the plane and end at smax.
    double s = dz < -1e-9 ? H / -dz : std::numeric_limits<double>::infinity();
    // std::min(s, smax) would return s for a NaN smax, so NaN is passed on explicitly.
    s = (std::isnan(s) || std::isnan(smax)) ? std::numeric_limits<double>::quiet_NaN()
                                            : std::min(s, smax);
    pts(r, 0) = C.x() + d(r, 0) * s;
    pts(r, 1) = C.y() + d(r, 1) * s;
  }
  return pts;
}

std::optional<std::array<double, 4>> bbox(const Eigen::Matrix3d& Rcw, const Eigen::Vector3d& C,
                                          const Intrinsics& k, double zlo, double zhi, double far,
                                          double pad, std::optional<double> max_gsd, long long n) {
  const double top = C.z() - 1.0;
  // A camera at 100 with zhi 120 uses 99, keeping the upper plane below the camera.
  const double planes[2] = {zlo, top < zhi ? top : zhi};
  bool any = false;
  double x0 = 0, x1 = 0, y0 = 0, y1 = 0;
  for (double z : planes) {
    auto p = ground_points(Rcw, C, k, z, far, max_gsd, n);
    if (!p || p->rows() == 0) continue;
    double a = p->col(0).minCoeff(), b = p->col(0).maxCoeff();
    double c = p->col(1).minCoeff(), e = p->col(1).maxCoeff();
    if (!any) {
      x0 = a, x1 = b, y0 = c, y1 = e;
      any = true;
    } else {
      x0 = std::min(x0, a), x1 = std::max(x1, b), y0 = std::min(y0, c), y1 = std::max(y1, e);
    }
  }
  if (!any) return std::nullopt;
  return std::array<double, 4>{x0 - pad, x1 + pad, y0 - pad, y1 + pad};
}

bool sees_nadir(const Eigen::Matrix3d& Rcw, const Intrinsics& k) {
  Eigen::Vector3d dc = Rcw.transpose() * Eigen::Vector3d(0.0, 0.0, -1.0);
  // Written as a negation so that a NaN depth is rejected too.
  if (!(dc.z() > 1e-9)) return false;
  double u = k.fx * dc.x() / dc.z() + k.cx;
  double v = k.fy * dc.y() / dc.z() + k.cy;
  return u >= 0 && u <= k.w && v >= 0 && v <= k.h;
}

double ray_angle_deg(const Eigen::Vector3d& Ca, const Eigen::Vector3d& Cb,
                     const Eigen::Vector3d& P) {
  Eigen::Vector3d a = P - Ca, b = P - Cb;
  double den = a.norm() * b.norm();
  // With P on a camera centre the dot product is 0, so this floor yields 90 degrees instead of 0 /
  // 0.
  if (!(den > 1e-12) && !std::isnan(den)) den = 1e-12;
  double c = a.dot(b) / den;
  // Rounding can push the cosine just past 1, where acos returns NaN.
  c = c < 1.0 ? c : 1.0;
  c = c > -1.0 ? c : -1.0;
  return std::acos(c) * 180.0 / M_PI;
}

}  // namespace velmora::footprint
