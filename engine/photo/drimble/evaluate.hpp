#pragma once
// How well a finished reconstruction agrees with the surveyed points: fit, residuals,
// suspect marks, leave-one-out test and warnings.
#include <optional>
#include <string>
#include <vector>

#include "photo/drimble/constraints.hpp"

namespace velmora::drimble {

struct Rms {
  long long n = 0;
  double E = 0, N = 0, H = 0, Z = 0, T = 0;
};

struct Row {
  std::string name, kind;
  bool tri = false;  // false: the four-key row of an unmarked point
  long long n_img = 0;
  double dE = 0, dN = 0, dZ = 0, dH = 0, d3 = 0, px = 0;
  std::string note;
  std::vector<std::pair<std::string, double>> per;
  bool has_loo = false;
  double loo_h = 0, loo_z = 0;
};

struct Loo {
  long long n = 0;
  double H_med = 0, H_max = 0;
  std::string worst;
};

struct Report {
  std::string crs, how;
  double scale = 1.0, yaw_deg = 0.0;
  std::array<double, 3> shift{};
  long long n_drimble = 0;
  std::optional<Rms> drimble, check;
  std::vector<Row> rows;
  std::vector<std::string> warnings;
  std::optional<Loo> loo;
  Fit fit;  // the main fit (radians), for moving the record
};

// `pts` get E, N, Z (kept also when the call then fails). With `apply` the record is
// moved by the main fit; the report is the same either way.
Report evaluate(Record& rec, std::vector<ControlPoint>& pts, const std::vector<ControlMark>& marks,
                const std::optional<std::string>& crs_spec, bool apply, const Settings& s,
                const brasken::Settings& bs, const TargetCrs& target, const Progress& progress);

}  // namespace velmora::drimble
