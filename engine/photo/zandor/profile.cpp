#include "photo/zandor/profile.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "base/errors.hpp"
#include "base/grid.hpp"
#include "base/kdtree.hpp"
#include "base/qhull.hpp"
#include "base/stats.hpp"

namespace velmora::zandor {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// numpy.minimum: a NaN on either side gives NaN.
double nan_min(double a, double b) {
  if (std::isnan(a) || std::isnan(b)) return kNaN;
  return std::min(a, b);
}

// A grid index as numpy's float-to-int cast and clip give it: truncated toward zero; a
// value no int64 holds (NaN, infinities) lands on the low edge.
int cell_index(double v, int n) {
  long long i = 0;
  if (std::fabs(v) < 9.2e18) i = (long long)v;
  else i = std::numeric_limits<long long>::min();
  return (int)std::clamp<long long>(i, 0, n - 1);
}

std::vector<double> column(const Points& P, int c) {
  std::vector<double> v((size_t)P.rows());
  for (Eigen::Index i = 0; i < P.rows(); ++i) v[(size_t)i] = P(i, c);
  return v;
}

// Distances to the nearest and third-nearest other camera (columns 1 and 3 of a
// four-neighbour query that returns each camera itself first).
void neighbour_distances(const Points& C, std::vector<double>& d1, std::vector<double>& d3) {
  std::vector<double> xy;  // interleaved east, north
  xy.reserve((size_t)C.rows() * 2);
  for (Eigen::Index i = 0; i < C.rows(); ++i) {
    xy.push_back(C(i, 0));
    xy.push_back(C(i, 1));
  }
  const KdPoints<2> cloud{&xy};
  KdTree<2> tree(2, cloud, nanoflann::KDTreeSingleIndexAdaptorParams(10));
  tree.buildIndex();
  const size_t n = (size_t)C.rows();
  d1.resize(n);
  d3.resize(n);
  for (size_t i = 0; i < n; ++i) {
    size_t idx[4];
    double sq[4];
    const double q[2] = {xy[2 * i], xy[2 * i + 1]};
    tree.knnSearch(q, 4, idx, sq);
    std::sort(sq, sq + 4);
    d1[i] = std::sqrt(sq[1]);
    d3[i] = std::sqrt(sq[3]);
  }
}

// Signed heights of the points above the median-smoothed sparse surface; throws when the
// surface cannot be built.
std::vector<double> deviations(const Points& X, const DsmArgs& a) {
  const lumarch::Dsm d = lumarch::build_dsm(X, a.margin, a.res, a.support_m, a.outlier_m);
  cv::Mat Z;
  d.Z.convertTo(Z, CV_32F);
  const cv::Mat S = grid::median_filter(Z, smoothing_window(d.res), grid::Border::Reflect);
  std::vector<double> dev((size_t)X.rows());
  for (Eigen::Index i = 0; i < X.rows(); ++i) {
    const int c = cell_index((X(i, 0) - d.x0) / d.res, S.cols);
    const int r = cell_index((d.y1 - X(i, 1)) / d.res, S.rows);
    dev[(size_t)i] = X(i, 2) - (double)S.at<float>(r, c);
  }
  return dev;
}

// Hull area as Qhull computes it ("Qt", facet areas summed); nothing when Qhull refuses.
std::optional<double> hull_area(const Points& X) {
  const int n = (int)X.rows();
  if (n < 3) return std::nullopt;
  std::vector<double> pts((size_t)n * 2);
  for (int i = 0; i < n; ++i) {
    pts[(size_t)i * 2] = X(i, 0);
    pts[(size_t)i * 2 + 1] = X(i, 1);
  }
  QhullRun run(pts.data(), n, "qhull Qt");
  std::optional<double> area;
  if (!run.code()) {
    qhT* qh = run.qh();
    qh_getarea(qh, qh->facet_list);
    area = qh->totvol;
  }
  return area;
}

}  // namespace

int smoothing_window(double res) {
  const long long r = round_half_even_int(8.0 / res);
  return (int)std::max<long long>(3, r | 1);
}

double covered_area_m2(const Points& X) {
  if (auto a = hull_area(X)) return *a;
  // numpy's max/min: an empty set fails as it does there.
  if (X.rows() == 0) throw ValueError("zero-size array to reduction operation maximum which has no identity");
  return (X.col(0).maxCoeff() - X.col(0).minCoeff()) * (X.col(1).maxCoeff() - X.col(1).minCoeff());
}

Profile scene_profile(const Points& X, const Points& C, std::span<const double> f,
                      const std::vector<std::array<double, 2>>& wh, double zr,
                      const DsmArgs& dsm) {
  const size_t n = (size_t)C.rows();
  if (f.size() != n || wh.size() != n)
    throw ValueError("the record's f and image sizes do not cover its cameras");
  if (X.rows() == 0) throw IndexError("index -1 is out of bounds for axis 0 with size 0");
  const std::vector<double> z = column(X, 2);
  Profile p;
  p.n_images = (long long)n;
  const double zg = lumarch::ground_z(z);
  std::vector<double> agl(n), g(n), fw(n), fh(n), sh(n);
  for (size_t i = 0; i < n; ++i) {
    agl[i] = std::max(C((Eigen::Index)i, 2) - zg, 1.0);
    g[i] = agl[i] / f[i];
    fw[i] = g[i] * wh[i][0];
    fh[i] = g[i] * wh[i][1];
    sh[i] = nan_min(fw[i], fh[i]);
  }
  if (n == 0) throw IndexError("index 0 is out of bounds for axis 0 with size 0");
  p.image_px = wh[0];
  p.gsd_m = median(g);
  p.agl_m = median(agl);
  p.footprint_m = {median(fw), median(fh)};
  p.zg_m = zg;
  if (n >= 4) {
    std::vector<double> d1, d3;
    neighbour_distances(C, d1, d3);
    Spacing s;
    s.baseline_m = median(d1);
    s.baseline3_m = median(d3);
    s.b_over_h = s.baseline3_m / p.agl_m;
    const double shortest = median(sh);
    // max(short, 1e-6) keeps a NaN side NaN, as numpy's maximum does.
    const double den = std::isnan(shortest) ? kNaN : std::max(shortest, 1e-6);
    const double ov = 1.0 - s.baseline_m / den;
    s.overlap = std::isnan(ov) ? ov : std::clamp(ov, 0.0, 1.0);
    p.spacing = s;
  }
  p.relief_m = percentile(std::span<const double>(z), 99.0) -
               percentile(std::span<const double>(z), 1.0);
  try {
    std::vector<double> dev = deviations(X, dsm);
    size_t out = 0;
    for (double d : dev)
      if (std::fabs(d) > zr) ++out;
    p.dev_p99_m = percentile(std::span<const double>(dev), 99.0);
    p.frac_outside_zr = (double)out / (double)dev.size();
  } catch (...) {
    // A scene too thin for a surface is profiled without its deviation.
    p.dev_p99_m.reset();
    p.frac_outside_zr.reset();
  }
  p.area_ha = covered_area_m2(X) / 10000.0;
  return p;
}

}  // namespace velmora::zandor
