/*
 * Derives the region to keep from the sparse points and tests points against it. The estimators
 * follow one path: pick a subset of the points, measure its reach, grow that by ROI_MARGIN, bound
 * it in units of UNIT_DIST, then report the share of points kept. auto_roi yields only a factor,
 * while the other two yield a full KeepRegion. Each region comes down to a centre, axes as rows
 * and half lengths, so in_region scales a point by them and the kind only picks the norm. Nothing
 * is shared between calls, and an estimator that gives up returns before it reports.
 */
#include "dense/tolvane/regions.hpp"

#include <algorithm>
#include <cmath>

#include <Eigen/Dense>

#include "base/errors.hpp"
#include "base/pyformat.hpp"
#include "base/stats.hpp"
#include "core/adaptive/adaptive.hpp"

namespace velmora::tolvane {

namespace {

// The fewest points, radii or core points an estimator works from. It also keeps the medians and
// percentiles from running on empty columns and the covariance divisor m - 1 positive.
constexpr long long kMinPoints = 50;

double norm3(const Eigen::Vector3d& v) { return std::sqrt(v(0) * v(0) + v(1) * v(1) + v(2) * v(2)); }

double row_norm(const Eigen::Ref<const Points3>& X, Eigen::Index i) {
  const double x = X(i, 0), y = X(i, 1), z = X(i, 2);
  return std::sqrt(x * x + y * y + z * z);
}

// ROI_LIMITS is a vector that may be set to any length, so a short one throws here instead of
// being read past its end.
double limit(const std::vector<double>& v, size_t k) {
  if (v.size() <= k) throw IndexError("tuple index out of range");
  return v[k];
}

// Share (per cent) of the rows of X inside `reg`.
double share_inside(const Eigen::Ref<const Points3>& X, const KeepRegion& reg) {
  // No rows means no share to speak of; both callers here already hold at least 50 rows.
  if (X.rows() == 0) return std::nan("");
  const std::vector<std::uint8_t> in = in_region(X, reg);
  long long k = 0;
  for (std::uint8_t b : in) k += b;
  return 100.0 * ((double)k / (double)X.rows());
}

std::string f1(double x) { return py_format(x, ".1f"); }

}  // namespace

KeepRegion sphere_region(double rho) {
  KeepRegion r;
  r.kind = kSphere;
  r.c = Eigen::Vector3d::Zero();
  r.U = Eigen::Matrix3d::Identity();
  // Equal halves under identity axes make |q| the distance over rho, so the ellipsoid test serves
  // the sphere too. A rho of 0 holds no point, since the division gives infinity or NaN and both
  // fail the test.
  r.half = Eigen::Vector3d::Constant(rho);
  r.rho = rho;
  return r;
}

std::optional<double> auto_roi(const Eigen::Ref<const Points3>& X, const Settings& s,
                               const Progress& progress) {
  std::vector<double> r;
  r.reserve((size_t)X.rows());
  for (Eigen::Index i = 0; i < X.rows(); ++i) {
    const double d = row_norm(X, i);
    // A radius of zero has no finite logarithm, and a NaN fails the comparison, so both are left
    // out. The share reported below is therefore of the remaining radii, not of all rows of X.
    if (d > 1e-9) r.push_back(d);
  }
  if ((long long)r.size() < kMinPoints) return std::nullopt;
  std::vector<double> lr(r.size());
  for (size_t i = 0; i < r.size(); ++i) lr[i] = std::log(r[i]);
  const adaptive::Split sp = adaptive::otsu(lr, 256);
  if (!std::isfinite(sp.threshold)) return std::nullopt;
  const double lo = limit(s.ROI_LIMITS, 0), hi = limit(s.ROI_LIMITS, 1);
  // The split is a log radius, so exp brings it back to a length. With the default settings a
  // split at 30 gives 1.1 * 30 / 60 = 0.55, a radius of 33; a split at 90 gives 1.65, clipped to
  // 1.2, a radius of 72.
  double factor = s.ROI_MARGIN * std::exp(sp.threshold) / s.UNIT_DIST;
  factor = std::min(std::max(factor, lo), hi);
  const double rad = factor * s.UNIT_DIST;
  long long k = 0;
  for (double d : r) k += d < rad;
  const double p = 100.0 * ((double)k / (double)r.size());
  report(progress, "Vùng quanh vật tự suy: bán kính " + py_format(factor, ".2f") +
                       " × khoảng cách camera (giữ " + py_format(p, ".0f") +
                       "% điểm Fennik, độ tách " + py_format(sp.eta, ".2f") + ")");
  return factor;
}

std::optional<KeepRegion> auto_region(const Eigen::Ref<const Points3>& X, const Settings& s,
                                      const Progress& progress) {
  const Eigen::Index n = X.rows();
  if (n < kMinPoints) return std::nullopt;
  // Unlike in auto_roi no point is dropped: tiny radii are raised to 1e-9 instead, so r, lv, core
  // and d all stay aligned with the rows of X.
  std::vector<double> r((size_t)n), lv((size_t)n);
  for (Eigen::Index i = 0; i < n; ++i) {
    r[(size_t)i] = row_norm(X, i);
    // NaN stays NaN (as numpy's maximum), which the split leaves out.
    lv[(size_t)i] = std::log(std::isnan(r[(size_t)i]) ? r[(size_t)i] : std::max(r[(size_t)i], 1e-9));
  }
  const double thr = adaptive::otsu(lv, 256).threshold;
  if (!std::isfinite(thr)) return std::nullopt;
  const double er = std::exp(thr);
  std::vector<std::uint8_t> core((size_t)n);
  // The first core is a plain ball about the origin. A NaN radius compares false and stays out of
  // it.
  for (Eigen::Index i = 0; i < n; ++i) core[(size_t)i] = r[(size_t)i] < er;

  const double spread = (double)s.ELLIPSE_SPREAD;
  Eigen::Vector3d c, sc;
  Eigen::Matrix3d U;
  double T = 0.0, eta = 0.0;
  // Stays false when ELLIPSE_ITERS is 0 or less; c, sc and U are then unset and must not be used.
  bool fitted = false;
  std::vector<double> d((size_t)n);
  // Each pass fits centre, axes and scales to the current core, then splits all n points again, so
  // a point that left the core can come back. A core that shrinks below 50 points ends the search
  // with nothing.
  for (long long it = 0; it < s.ELLIPSE_ITERS; ++it) {
    std::vector<Eigen::Index> idx;
    for (Eigen::Index i = 0; i < n; ++i)
      if (core[(size_t)i]) idx.push_back(i);
    if ((long long)idx.size() < kMinPoints) return std::nullopt;
    const Eigen::Index m = (Eigen::Index)idx.size();
    std::vector<double> col((size_t)m);
    for (int a = 0; a < 3; ++a) {
      for (Eigen::Index k = 0; k < m; ++k) col[(size_t)k] = X(idx[(size_t)k], a);
      // The median per axis lets stray points still in the core pull the centre less than a mean
      // would.
      c(a) = median(col);
    }
    Eigen::MatrixXd Yc(m, 3);
    for (Eigen::Index k = 0; k < m; ++k) Yc.row(k) = X.row(idx[(size_t)k]) - c.transpose();
    // The right singular vectors are the principal directions of the centred core, strongest
    // first. Thin V is still a full 3 x 3 because m is at least 50.
    Eigen::JacobiSVD<Eigen::MatrixXd> svd(Yc, Eigen::ComputeThinV);
    U = svd.matrixV().transpose();
    const Eigen::MatrixXd Q = (Yc * U.transpose()).cwiseAbs();
    for (int a = 0; a < 3; ++a) {
      for (Eigen::Index k = 0; k < m; ++k) col[(size_t)k] = Q(k, a);
      // The scale of an axis is the ELLIPSE_SPREAD percentile of the absolute offsets along it.
      // The 1e-6 floor keeps a perfectly flat core from causing a division by zero below.
      sc(a) = std::max(percentile(std::span<const double>(col), std::vector<double>{spread})[0], 1e-6);
    }
    for (Eigen::Index i = 0; i < n; ++i) {
      const Eigen::Vector3d p = X.row(i).transpose() - c;
      const Eigen::Vector3d q = (U * p).cwiseQuotient(sc);
      // In this metric d is 1 on the ellipsoid with half-axes sc, so the split T is a multiple of
      // sc rather than a length.
      d[(size_t)i] = norm3(q);
      lv[(size_t)i] = std::log(std::isnan(d[(size_t)i]) ? d[(size_t)i] : std::max(d[(size_t)i], 1e-9));
    }
    const adaptive::Split sp = adaptive::otsu(lv, 256);
    if (!std::isfinite(sp.threshold)) return std::nullopt;
    eta = sp.eta;
    T = std::exp(sp.threshold);
    fitted = true;
    bool same = true;
    for (Eigen::Index i = 0; i < n; ++i) {
      const std::uint8_t nw = d[(size_t)i] < T;
      if (nw != core[(size_t)i]) same = false;
      core[(size_t)i] = nw;
    }
    // An unchanged core would give the same fit again, so further passes could not alter the
    // result.
    if (same) break;
  }
  if (!fitted) return std::nullopt;

  const double cap = s.ELLIPSE_MAX * s.UNIT_DIST;
  Eigen::Vector3d half;
  for (int a = 0; a < 3; ++a) half(a) = std::min(s.ROI_MARGIN * T * sc(a), cap);
  // The floor keeps a flat object from getting a paper-thin region, and it is taken after the cap.
  // With the defaults, sc = (20, 10, 2) and T = 1.5 give 33, 16.5 and 3.3; the floor is max(0.5 *
  // 33, 9) = 16.5, so the last half-axis rises to 16.5.
  const double floor = std::max(s.ELLIPSE_MIN_RATIO * half.maxCoeff(), limit(s.ROI_LIMITS, 0) * s.UNIT_DIST);
  for (int a = 0; a < 3; ++a) half(a) = std::max(half(a), floor);

  KeepRegion reg;
  reg.kind = kEllipsoid;
  reg.c = c;
  reg.U = U;
  reg.half = half;
  // No point of the ellipsoid lies farther from c than its longest half-axis, so this ball about
  // the origin contains it.
  reg.rho = norm3(c) + half.maxCoeff();
  const double p = share_inside(X, reg);
  report(progress, "Vùng quanh vật tự suy theo hình dạng: elip bán trục " + f1(half(0)) + " × " +
                       f1(half(1)) + " × " + f1(half(2)) + ", tâm (" + f1(c(0)) + ", " + f1(c(1)) +
                       ", " + f1(c(2)) + ") (giữ " + py_format(p, ".0f") + "% điểm Fennik, độ tách " +
                       py_format(eta, ".2f") + ")");
  return reg;
}

std::optional<KeepRegion> vis_region(const Eigen::Ref<const Points3>& X,
                                     std::span<const double> nobs, std::span<const double> ang,
                                     const Settings& s, const Progress& progress) {
  const Eigen::Index n = X.rows();
  if ((Eigen::Index)nobs.size() != n || (Eigen::Index)ang.size() != n)
    throw ValueError("nobs and ang need one entry per point: " + std::to_string(n) + " points, " +
                     std::to_string(nobs.size()) + " and " + std::to_string(ang.size()) + " entries");
  std::vector<Eigen::Index> sel;
  for (Eigen::Index i = 0; i < n; ++i)
    if (nobs[(size_t)i] >= (double)s.VIS_MIN_OBS && ang[(size_t)i] >= s.VIS_MIN_ANGLE) sel.push_back(i);
  const Eigen::Index m = (Eigen::Index)sel.size();
  if (m < kMinPoints) return std::nullopt;

  // Sample covariance of x and y (ddof 1) and its leading eigenvector.
  double mx = 0, my = 0;
  for (Eigen::Index i : sel) {
    mx += X(i, 0);
    my += X(i, 1);
  }
  mx /= (double)m;
  my /= (double)m;
  double sxx = 0, sxy = 0, syy = 0;
  for (Eigen::Index i : sel) {
    const double dx = X(i, 0) - mx, dy = X(i, 1) - my;
    sxx += dx * dx;
    sxy += dx * dy;
    syy += dy * dy;
  }
  Eigen::Matrix2d cov;
  cov << sxx, sxy, sxy, syy;
  cov /= (double)(m - 1);
  Eigen::SelfAdjointEigenSolver<Eigen::Matrix2d> es(cov);
  // Column 1 belongs to the larger eigenvalue. Its sign is arbitrary, but a flip only reverses
  // rows 0 and 1 together, so the box axes keep their lines.
  const Eigen::Vector2d ab = es.eigenvectors().col(1);  // eigenvalues ascending
  Eigen::Matrix3d Q;
  Q.row(0) << ab(0), ab(1), 0.0;
  Q.row(2) << 0.0, 0.0, 1.0;
  // Crossing z with the first axis gives a right-handed set, and the fixed z row keeps the box
  // upright.
  Q.row(1) = Q.row(2).cross(Q.row(0));

  // The default trim of 0.5 takes the 0.5th and 99.5th percentiles, so a few stray points cannot
  // stretch an axis.
  const std::vector<double> qs = {s.VIS_TRIM, 100.0 - s.VIS_TRIM};
  Eigen::Vector3d lo, hi;
  std::vector<double> col((size_t)m);
  for (int a = 0; a < 3; ++a) {
    for (Eigen::Index k = 0; k < m; ++k) {
      const Eigen::Index i = sel[(size_t)k];
      col[(size_t)k] = Q(a, 0) * X(i, 0) + Q(a, 1) * X(i, 1) + Q(a, 2) * X(i, 2);
    }
    const std::vector<double> p = percentile(std::span<const double>(col), qs);
    lo(a) = p[0];
    hi(a) = p[1];
  }
  const double hmin = limit(s.ROI_LIMITS, 0) * s.UNIT_DIST, hmax = s.ELLIPSE_MAX * s.UNIT_DIST;
  KeepRegion reg;
  reg.kind = kBox;
  // The midpoint is in box axes; Q is orthonormal, so its transpose turns it back into the object
  // frame.
  reg.c = Q.transpose() * ((lo + hi) / 2.0);
  // With the defaults, an extent from -10 to 30 gives 1.1 * 40 / 2 = 22, within the bounds 9 and
  // 120.
  for (int a = 0; a < 3; ++a) reg.half(a) = std::min(std::max(s.ROI_MARGIN * (hi(a) - lo(a)) / 2.0, hmin), hmax);
  reg.U = Q;
  // A box reaches farthest at its corners, hence the norm of the half sides and not the largest
  // one.
  reg.rho = norm3(reg.c) + norm3(reg.half);
  const double p = share_inside(X, reg);
  report(progress, "Vùng quanh vật tự suy theo tầm nhìn: hộp " + f1(2 * reg.half(0)) + " × " +
                       f1(2 * reg.half(1)) + " × " + f1(2 * reg.half(2)) + " (cao), tâm (" +
                       f1(reg.c(0)) + ", " + f1(reg.c(1)) + ", " + f1(reg.c(2)) + "); " +
                       py_format((long long)m, ",") + "/" + py_format((long long)n, ",") +
                       " điểm Fennik được ≥ " + py_format(s.VIS_MIN_OBS, "d") +
                       " ảnh thấy với góc ≥ " + py_format(s.VIS_MIN_ANGLE, ".0f") + "°, hộp giữ " +
                       py_format(p, ".0f") + "% điểm Fennik");
  return reg;
}

std::optional<KeepRegion> vis_region(const Eigen::Ref<const Points3>& X,
                                     std::span<const std::int32_t> nobs, std::span<const float> ang,
                                     const Settings& s, const Progress& progress) {
  Settings s32 = s;
  // 9.99f widened to double lies just below 9.99 and would fail the >= test; rounding the limit
  // the same way makes the two equal. The change is made on a copy, so the caller's settings stay
  // as they were.
  s32.VIS_MIN_ANGLE = (double)(float)s.VIS_MIN_ANGLE;
  const std::vector<double> n(nobs.begin(), nobs.end()), a(ang.begin(), ang.end());
  return vis_region(X, std::span<const double>(n), std::span<const double>(a), s32, progress);
}

void in_region(const Eigen::Ref<const Points3>& P, const KeepRegion& reg, std::uint8_t* out) {
  const bool box = reg.kind == kBox;
  const Eigen::Matrix3d& U = reg.U;
  const Eigen::Vector3d& c = reg.c;
  const Eigen::Vector3d& h = reg.half;
  for (Eigen::Index i = 0; i < P.rows(); ++i) {
    const double x = P(i, 0) - c(0), y = P(i, 1) - c(1), z = P(i, 2) - c(2);
    double q[3];
    // Each q is the offset along one axis in half lengths: with a half side of 22, an offset of 11
    // gives 0.5, and one of exactly 22 gives 1, which is outside.
    for (int a = 0; a < 3; ++a) q[a] = (x * U(a, 0) + y * U(a, 1) + z * U(a, 2)) / h(a);
    bool in;
    if (box)
      in = std::abs(q[0]) < 1.0 && std::abs(q[1]) < 1.0 && std::abs(q[2]) < 1.0;
    else
      in = q[0] * q[0] + q[1] * q[1] + q[2] * q[2] < 1.0;
    // An infinite coordinate can meet a zero axis entry only as NaN, which fails above;
    // the explicit test keeps that true for any region.
    out[i] = in && std::isfinite(P(i, 0)) && std::isfinite(P(i, 1)) && std::isfinite(P(i, 2));
  }
}

std::vector<std::uint8_t> in_region(const Eigen::Ref<const Points3>& P, const KeepRegion& reg) {
  std::vector<std::uint8_t> out((size_t)P.rows());
  in_region(P, reg, out.data());
  return out;
}

std::string roi_text(const KeepRegion& reg) {
  const Eigen::Vector3d& h = reg.half;
  // The sphere's text reads the half length, not rho; sphere_region sets both alike. Any kind
  // other than sphere or box falls through to the ellipsoid's text.
  if (reg.kind == kSphere) return "bán kính " + f1(h(0));
  if (reg.kind == kBox) return "hộp " + f1(2 * h(0)) + " × " + f1(2 * h(1)) + " × " + f1(2 * h(2));
  return "elip " + f1(h(0)) + " × " + f1(h(1)) + " × " + f1(h(2));
}

}  // namespace velmora::tolvane
