#pragma once
// Source views of a reference (ground overlap on a horizontal plane times a weight of the
// triangulation angle, with a penalty for baselines pointing the way of one already
// chosen) and the depth range of a view from the sparse points.
#include <Eigen/Core>

#include <optional>
#include <utility>
#include <vector>

#include "base/geos.hpp"
#include "dense/sorvil/view.hpp"

namespace velmora::sorvil {

// What source selection takes of the footprint module.
struct FootprintRules {
  bool true_footprint = true;  // oblique views get the true footprint and ray angle
  double far = 4.0;            // slant limit of the true footprint, times the height
  long long edge_samples = 8;
};

// Whether the view cannot see the ground straight below its camera; false without
// true_footprint. Computed once and kept in `v.obl`.
bool oblique(View& v, const FootprintRules& fr);

// The view's ground footprint on the plane z = zg: the true footprint when oblique, else
// the four corner rays (none when one does not descend), repaired by a zero-width buffer
// when not a valid polygon of positive area.
std::optional<geos::Geometry> ground_polygon(const geos::Context& ctx, View& v, double zg,
                                             const FootprintRules& fr);

// 1 within [lo, hi], linear ramps down to `floor` at min_deg and max_deg, floor beyond.
double angle_weight(double ang, double lo = 8.0, double hi = 18.0, double min_deg = 3.0,
                    double max_deg = 30.0, double floor = 0.3);

// |((a - b + pi) mod 2 pi) - pi| with the floored remainder: radians in [0, pi].
double azimuth_separation(double a, double b);

struct SourceCandidate {
  double s;   // base score
  int j;      // view key
  double az;  // azimuth of the baseline, radians
};
// The greedy choice among scored candidates: up to n_src keys, best first, each later pass
// scaling a score by 0.5 + 0.5 min(1, separation / az_sep_deg) against the nearest chosen
// direction; ties go to the smaller key.
std::vector<int> choose_sources(std::vector<SourceCandidate> cand, long long n_src,
                                double az_sep_deg);

// Up to n_src source keys for reference `ref` among `views` (in their order). KeyError
// when `ref` is not a key. May set the `obl` memo of the views it asks about.
std::vector<int> pick_sources(std::vector<std::pair<int, View*>>& views, int ref, double zg,
                              long long n_src, double min_deg, double max_deg,
                              double az_sep_deg, const FootprintRules& fr);

// (P1 (1 - margin), P99 (1 + margin)) of the depths of the points the view sees (more
// than 1 m in front, projecting into [0, w) x [0, h)), or, with fewer than 10 such
// points, of all points more than 1 m in front. ValueError naming the view when none is.
std::pair<double, double> depth_range(const double* X, size_t m, const View& v, double margin,
                                      int key);

}  // namespace velmora::sorvil
