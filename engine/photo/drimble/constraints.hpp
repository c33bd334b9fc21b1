#pragma once
// Control points as the bundle adjustment takes them, and the height of the take-off
// point in the surveyors' absolute height system.
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "photo/drimble/crs.hpp"
#include "photo/drimble/geometry.hpp"

namespace velmora::drimble {

// Median of (absolute - relative altitude) over the pairs where both are finite; 0.0
// when none is.
double datum_offset(const std::vector<std::pair<double, double>>& alt_abs);

struct BaObs {
  int cam;
  double u, v;
  int point;
};

struct Constraints {
  Rows3 X;
  std::vector<BaObs> obs;
  std::vector<std::string> names;
  double sxy = 0.05, sz = 0.08, smark = 1.5;
};

struct BaInput {
  std::vector<std::string> paths;
  std::vector<std::optional<brasken::MetaRecord>> metas;  // lens data per photograph
  std::vector<std::pair<double, double>> alt_abs;         // (alt, abs_alt) per record
  std::array<double, 2> origin{};
  long long epsg = 0;
  std::optional<std::string> crs_spec = std::string("auto");
  double sxy = 0.05, sz = 0.08, smark = 1.5;
};

// Nothing when no control point qualifies. ValueError for a non-positive or non-finite
// sxy, sz or smark (the solver divides by them) before anything else.
std::optional<Constraints> prepare_ba(const BaInput& in, std::vector<ControlPoint>& pts,
                                      const std::vector<ControlMark>& marks, const Settings& s,
                                      const TargetCrs& target, const Progress& progress);

}  // namespace velmora::drimble
