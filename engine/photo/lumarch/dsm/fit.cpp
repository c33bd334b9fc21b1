/*
 * Fits planes that resist outliers and measures how well a plane, with or without a DEM under it,
 * predicts heights outside the data. nmad supplies the spread by which fit_plane drops outliers
 * between rounds. cv_extrap hides one angular sector at a time, calls fit_plane on the rest and
 * pools the errors of the hidden outer points into one median per model. Both models are scored on
 * the same points, so their medians can be compared directly.
 */
#include "photo/lumarch/dsm/fit.hpp"

#include <Eigen/SVD>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <random>
#include <vector>

#include "base/errors.hpp"
#include "base/stats.hpp"

namespace velmora::lumarch {

double nmad(std::span<const double> x) {
  std::vector<double> v;
  v.reserve(x.size());
  for (double a : x)
    if (std::isfinite(a)) v.push_back(a);
  if (v.empty()) return std::numeric_limits<double>::infinity();
  // For 1, 2, 3, 4, 100 the median is 3, the deviations are 2, 1, 0, 1, 97 and their median is 1,
  // so the outlier has no effect and the result is 1.4826.
  const double m = median(std::span<const double>(v));
  for (double& a : v) a = std::fabs(a - m);
  return 1.4826 * median(std::span<const double>(v));
}

Eigen::Vector3d fit_plane(std::span<const double> gx, std::span<const double> gy,
                          std::span<const double> v, const double* w, int iters) {
  const size_t n = v.size();
  if (gx.size() != n || gy.size() != n)
    throw ValueError("_fit_plane: gx, gy and v differ in length");
  std::vector<std::uint8_t> ok(n);
  std::vector<double> fin;
  for (size_t i = 0; i < n; ++i) {
    ok[i] = std::isfinite(v[i]) ? 1 : 0;
    if (ok[i]) fin.push_back(v[i]);
  }
  Eigen::Vector3d coef(0.0, 0.0, fin.empty() ? 0.0 : median(std::span<const double>(fin)));
  std::vector<double> r(n), sel;
  for (int it = 0; it < iters; ++it) {
    const Eigen::Index k = (Eigen::Index)std::count(ok.begin(), ok.end(), 1);
    if (k < 3) break;
    Eigen::MatrixXd A(k, 3);
    Eigen::VectorXd b(k);
    Eigen::Index row = 0;
    for (size_t i = 0; i < n; ++i) {
      if (!ok[i]) continue;
      // Least squares squares each row, so scaling by the root of the weight gives the squared
      // error exactly that weight.
      const double sw = std::sqrt(w ? w[i] : 1.0);
      A(row, 0) = gx[i] * sw;
      A(row, 1) = gy[i] * sw;
      A(row, 2) = sw;
      b(row) = v[i] * sw;
      ++row;
    }
    Eigen::JacobiSVD<Eigen::MatrixXd> svd(A, Eigen::ComputeThinU | Eigen::ComputeThinV);
    // Singular values below this share of the largest count as zero. Points on one line then give
    // the minimum-norm plane instead of huge, arbitrary slopes.
    svd.setThreshold(std::numeric_limits<double>::epsilon() * (double)std::max<Eigen::Index>(k, 3));
    coef = svd.solve(b);
    sel.clear();
    for (size_t i = 0; i < n; ++i) {
      // Residuals are computed for dropped points too, so a point rejected by an early, skewed fit
      // can return in a later round.
      r[i] = v[i] - (coef[0] * gx[i] + coef[1] * gy[i] + coef[2]);
      if (ok[i]) sel.push_back(r[i]);
    }
    const double s = nmad(sel);
    // A zero spread means at least half of the residuals agree exactly, so there is no scale left
    // for judging outliers and the current fit stands.
    if (!std::isfinite(s) || s <= 0) break;
    const double bound = 3.0 * s + 1e-6;
    for (size_t i = 0; i < n; ++i) ok[i] = std::isfinite(v[i]) && std::fabs(r[i]) <= bound ? 1 : 0;
  }
  return coef;
}

HoldOut cv_extrap(std::span<const double> gx_in, std::span<const double> gy_in,
                  std::span<const double> z_in, const double* d_in, const double* w_in, int nsec,
                  std::uint64_t seed) {
  const size_t n0 = z_in.size();
  if (gx_in.size() != n0 || gy_in.size() != n0)
    throw ValueError("_cv_extrap: inputs differ in length");
  std::vector<size_t> use(n0);
  std::iota(use.begin(), use.end(), 0);
  constexpr size_t kCap = 20000;
  if (n0 > kCap) {
    // A partial Fisher-Yates shuffle: 20000 distinct indices, repeatable from the seed.
    std::mt19937_64 rng(seed);
    // Swapping only with positions from i onwards keeps the indices already chosen distinct.
    for (size_t i = 0; i < kCap; ++i) {
      std::uniform_int_distribution<size_t> pick(i, n0 - 1);
      std::swap(use[i], use[pick(rng)]);
    }
    use.resize(kCap);
  }
  const size_t n = use.size();
  std::vector<double> gx(n), gy(n), z(n), d, w;
  for (size_t i = 0; i < n; ++i) {
    gx[i] = gx_in[use[i]];
    gy[i] = gy_in[use[i]];
    z[i] = z_in[use[i]];
  }
  if (d_in) {
    d.resize(n);
    for (size_t i = 0; i < n; ++i) d[i] = d_in[use[i]];
  }
  if (w_in) {
    w.resize(n);
    for (size_t i = 0; i < n; ++i) w[i] = w_in[use[i]];
  }
  double cx = 0, cy = 0;
  for (size_t i = 0; i < n; ++i) cx += gx[i], cy += gy[i];
  // numpy's mean of an empty set is NaN; no sector passes then anyway.
  cx /= (double)n;
  cy /= (double)n;
  std::vector<int> sec(n);
  std::vector<double> rad(n);
  for (size_t i = 0; i < n; ++i) {
    const double th = std::atan2(gy[i] - cy, gx[i] - cx);
    // Angles from -pi to pi map to 0 up to nsec. Due east gives 4 of 8; an angle of exactly pi
    // gives 8, which the modulo below wraps to sector 0.
    const long long s = (long long)((th + M_PI) / (2 * M_PI) * nsec);
    sec[i] = (int)(((s % nsec) + nsec) % nsec);
    rad[i] = std::hypot(gx[i] - cx, gy[i] - cy);
  }
  std::vector<double> res_pl, res_dm;
  bool any = false;
  std::vector<double> tx, ty, tz, tw, hr;
  for (int k = 0; k < nsec; ++k) {
    size_t hidden = 0;
    for (size_t i = 0; i < n; ++i) hidden += sec[i] == k;
    // A sector needs at least 5 hidden points to score and 20 others to fit on, or it is passed
    // over.
    if (hidden < 5 || n - hidden < 20) continue;
    any = true;
    hr.clear();
    tx.clear(), ty.clear(), tz.clear(), tw.clear();
    for (size_t i = 0; i < n; ++i) {
      if (sec[i] == k) {
        hr.push_back(rad[i]);
      } else {
        tx.push_back(gx[i]);
        ty.push_back(gy[i]);
        tz.push_back(z[i]);
        if (w_in) tw.push_back(w[i]);
      }
    }
    // Only hidden points farther out than this median are scored, since they lie deepest in the
    // extrapolated area. Five points with distinct radii leave two.
    const double rmed = median(std::span<const double>(hr));
    const Eigen::Vector3d p = fit_plane(tx, ty, tz, w_in ? tw.data() : nullptr);
    for (size_t i = 0; i < n; ++i)
      if (sec[i] == k && rad[i] > rmed)
        res_pl.push_back(std::fabs(z[i] - (p[0] * gx[i] + p[1] * gy[i] + p[2])));
    if (d_in) {
      // tz is refilled in the order in which tx, ty and tw were built, so they still match and
      // only the heights change to height minus DEM.
      size_t t = 0;
      for (size_t i = 0; i < n; ++i)
        if (sec[i] != k) tz[t++] = z[i] - d[i];
      const Eigen::Vector3d q = fit_plane(tx, ty, tz, w_in ? tw.data() : nullptr);
      for (size_t i = 0; i < n; ++i)
        if (sec[i] == k && rad[i] > rmed)
          res_dm.push_back(std::fabs((z[i] - d[i]) - (q[0] * gx[i] + q[1] * gy[i] + q[2])));
    }
  }
  HoldOut out;
  if (!any) return out;
  // Errors from all scored sectors go into one median, so sectors with more points count for more.
  out.plane = median(std::span<const double>(res_pl));
  if (d_in) out.dem = median(std::span<const double>(res_dm));
  return out;
}

}  // namespace velmora::lumarch
