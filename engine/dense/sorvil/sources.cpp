/*
 * Ranks source views for a reference and derives a view's depth range from sparse points.
 * Selection projects each view onto a ground plane, scores the overlap of the footprints by the
 * angle between the views, and hands the surviving candidates to a greedy choice that favours new
 * directions. Whether a view is oblique decides both how its footprint is built and how the angle
 * is measured; that answer is remembered in the view, which is why views are passed as mutable.
 * The depth range uses none of this and needs only the camera and the points.
 */
#include "dense/sorvil/sources.hpp"

#include <algorithm>
#include <cmath>

#include "base/errors.hpp"
#include "core/footprint/footprint.hpp"

namespace velmora::sorvil {

namespace {
constexpr double kPi = 3.14159265358979323846;
double degrees(double r) { return r * (180.0 / kPi); }

footprint::Intrinsics intr(const View& v) { return {v.fx(), v.fy(), v.cx(), v.cy(), (double)v.w, (double)v.h}; }

// numpy's percentile with linear interpolation over sorted values.
double percentile(const std::vector<double>& z, double q) {
  // The values must be sorted and not empty, since size() - 1 would wrap around. With 11 values
  // and q = 99, pos is 9.9, so the result lies nine tenths of the way from z[9] to z[10].
  const double pos = (q / 100.0) * (double)(z.size() - 1);
  const size_t lo = (size_t)std::floor(pos);
  const size_t hi = std::min(lo + 1, z.size() - 1);
  const double t = pos - (double)lo;
  // numpy's lerp form: a + (b - a) t, taken from the other end when t >= 0.5.
  const double a = z[lo], b = z[hi], d = b - a;
  return t >= 0.5 ? b - d * (1.0 - t) : a + d * t;
}
}  // namespace

bool oblique(View& v, const FootprintRules& fr) {
  if (!fr.true_footprint) return false;
  // The memo is not tied to the camera: set_camera leaves it as it was, so the camera must be
  // final before the first call.
  if (v.obl) return *v.obl;
  const bool o = !footprint::sees_nadir(v.Rcw(), intr(v));
  v.obl = o;
  return o;
}

std::optional<geos::Geometry> ground_polygon(const geos::Context& ctx, View& v, double zg,
                                             const FootprintRules& fr) {
  if (oblique(v, fr)) {
    auto pts = footprint::ground_points(v.Rcw(), v.C(), intr(v), zg, fr.far, std::nullopt,
                                        fr.edge_samples);
    if (!pts) return std::nullopt;
    std::vector<std::array<double, 2>> ring((size_t)pts->rows());
    for (Eigen::Index k = 0; k < pts->rows(); ++k) ring[(size_t)k] = {(*pts)(k, 0), (*pts)(k, 1)};
    geos::Geometry poly = ctx.polygon(ring);
    // Rays near the horizon or a twisted ring can make the outline cross itself; the zero-width
    // buffer rebuilds it so that areas and intersections can be taken.
    if (!poly.is_valid()) poly = poly.buffer(0);
    if (poly.is_empty() || !(poly.area() > 0)) return std::nullopt;
    return poly;
  }
  const double corners[4][2] = {{0, 0}, {(double)v.w, 0}, {(double)v.w, (double)v.h}, {0, (double)v.h}};
  std::vector<std::array<double, 2>> ring;
  for (const auto& c : corners) {
    const Eigen::Vector3d d = v.Rcw() * Eigen::Vector3d((c[0] - v.cx()) / v.fx(), (c[1] - v.cy()) / v.fy(), 1.0);
    // A level or rising ray has no ground point ahead of it, and a tiny d.z would throw the corner
    // out to a huge distance, so the whole footprint is given up.
    if (d.z() >= -1e-6) return std::nullopt;
    const double t = (zg - v.C().z()) / d.z();
    ring.push_back({v.C().x() + t * d.x(), v.C().y() + t * d.y()});
  }
  geos::Geometry poly = ctx.polygon(ring);
  if (poly.is_valid() && poly.area() > 0) return poly;
  return poly.buffer(0);
}

double angle_weight(double ang, double lo, double hi, double min_deg, double max_deg, double floor) {
  // With the defaults, 5.5 degrees is halfway from 3 to 8 and weighs 0.3 + 0.7 * 0.5 = 0.65. The
  // inner max keeps the division finite when lo equals min_deg, the outer one holds the weight at
  // the floor.
  if (ang < lo) return floor + (1 - floor) * std::max((ang - min_deg) / std::max(lo - min_deg, 1e-6), 0.0);
  if (ang > hi) return floor + (1 - floor) * std::max((max_deg - ang) / std::max(max_deg - hi, 1e-6), 0.0);
  return 1.0;
}

double azimuth_separation(double a, double b) {
  // Adding pi before the remainder and taking it off after folds the difference into one turn: 170
  // and -170 degrees give 520, then 160, then -20, so 20.
  const double x = a - b + kPi, m = 2 * kPi;
  // Python's float %: the result takes the divisor's sign.
  double r = std::fmod(x, m);
  if (r != 0 && (r < 0) != (m < 0)) r += m;
  return std::fabs(r - kPi);
}

std::vector<int> choose_sources(std::vector<SourceCandidate> cand, long long n_src,
                                double az_sep_deg) {
  std::vector<std::pair<int, double>> chosen;
  while (!cand.empty() && (long long)chosen.size() < n_src) {
    // Each round scores every remaining candidate afresh, because the last choice may have brought
    // the nearest chosen direction closer.
    double best = -1.0;
    long long bi = -1;
    for (size_t k = 0; k < cand.size(); ++k) {
      double s = cand[k].s;
      if (!chosen.empty()) {
        double sep = INFINITY;
        for (const auto& c : chosen) sep = std::min(sep, azimuth_separation(cand[k].az, c.second));
        // A source in the same direction as a chosen one keeps half its score; from az_sep_deg of
        // separation on it keeps all of it.
        s *= 0.5 + 0.5 * std::min(1.0, degrees(sep) / az_sep_deg);
      }
      if (s > best || (s == best && bi >= 0 && cand[k].j < cand[(size_t)bi].j)) {
        best = s;
        bi = (long long)k;
      }
    }
    // Scores are never below -1 unless not a number; Python's list.pop(-1) then takes
    // the last candidate.
    if (bi < 0) bi = (long long)cand.size() - 1;
    chosen.emplace_back(cand[(size_t)bi].j, cand[(size_t)bi].az);
    cand.erase(cand.begin() + bi);
  }
  std::vector<int> out;
  for (const auto& c : chosen) out.push_back(c.first);
  return out;
}

std::vector<int> pick_sources(std::vector<std::pair<int, View*>>& views, int ref, double zg,
                              long long n_src, double min_deg, double max_deg,
                              double az_sep_deg, const FootprintRules& fr) {
  View* vr = nullptr;
  for (auto& [k, v] : views)
    if (k == ref) vr = v;
  if (!vr) throw KeyError(std::to_string(ref));
  geos::Context ctx;
  const std::optional<geos::Geometry> pr = ground_polygon(ctx, *vr, zg, fr);
  // The floor of 1 keeps the angle defined for a camera at or below the plane. With a height of
  // 100 and a baseline of 20 the angle is about 11.3 degrees.
  const double H = std::max(vr->C().z() - zg, 1.0);
  std::vector<SourceCandidate> cand;
  for (auto& [j, vj] : views) {
    if (j == ref) continue;
    const double dx = vj->C().x() - vr->C().x(), dy = vj->C().y() - vr->C().y();
    const double b = std::hypot(dx, dy);
    const bool obl = oblique(*vr, fr) || oblique(*vj, fr);
    double ang = degrees(std::atan2(b, H));
    // For two views that are not oblique the angle is already final, so they are dropped before
    // any polygon work; an oblique pair must wait for the overlap's centroid.
    if (!obl && (ang < min_deg || ang > max_deg)) continue;
    const std::optional<geos::Geometry> pj = ground_polygon(ctx, *vj, zg, fr);
    if (!pr || !pj) continue;
    const geos::Geometry isect = pr->intersection(*pj);
    const double inter = isect.area();
    if (obl) {
      if (inter <= 0) continue;
      const auto c = isect.centroid();
      ang = footprint::ray_angle_deg(vr->C(), vj->C(), Eigen::Vector3d(c[0], c[1], zg));
      if (ang < min_deg || ang > max_deg) continue;
    }
    // Overlap counts as intersection over union and must exceed 0.25 before the angle weight is
    // applied, so a good angle cannot rescue a poor overlap.
    const double iou = inter / std::max(pr->unite(*pj).area(), 1e-6);
    if (iou > 0.25)
      cand.push_back({iou * angle_weight(ang, 8.0, 18.0, min_deg, max_deg, 0.3), j, std::atan2(dy, dx)});
  }
  return choose_sources(std::move(cand), n_src, az_sep_deg);
}

std::pair<double, double> depth_range(const double* X, size_t m, const View& v, double margin,
                                      int key) {
  std::vector<double> vis, front;
  for (size_t k = 0; k < m; ++k) {
    const Eigen::Vector3d p(X[3 * k] - v.C().x(), X[3 * k + 1] - v.C().y(), X[3 * k + 2] - v.C().z());
    // (X - C) . Rcw: row vector times matrix, column by column.
    const double x = p.dot(v.Rcw().col(0)), y = p.dot(v.Rcw().col(1)), z = p.dot(v.Rcw().col(2));
    // Written as a negation so that a NaN depth is dropped too, before z is used as a divisor.
    if (!(z > 1)) continue;
    front.push_back(z);
    const double u = v.fx() * x / z + v.cx(), w = v.fy() * y / z + v.cy();
    if (u >= 0 && u < v.w && w >= 0 && w < v.h) vis.push_back(z);
  }
  // Ten visible points are enough to use them alone; with fewer, points outside the image also
  // count.
  std::vector<double>& Z = vis.size() >= 10 ? vis : front;
  if (Z.empty())
    throw ValueError("view " + std::to_string(key) + ": no sparse point lies more than 1 m in front of the camera");
  std::sort(Z.begin(), Z.end());
  // The 1st and 99th percentiles limit the pull of stray points. With a margin of 0.2, percentiles
  // of 50 and 100 give the range 40 to 120.
  return {percentile(Z, 1.0) * (1 - margin), percentile(Z, 99.0) * (1 + margin)};
}

}  // namespace velmora::sorvil
