#pragma once
// The report lines a scene profile gives: a summary and the warnings where the scene
// leaves the ranges the defaults were tuned on.
#include <optional>
#include <string>
#include <vector>

namespace velmora::zandor {

struct NotesInput {
  // Counts as the host's text of them.
  std::string n_images, width, height;
  double gsd_m = 0, agl_m = 0, foot_w = 0, foot_h = 0;
  std::optional<double> overlap;
  double relief_m = 0, area_ha = 0;
  std::optional<double> frac_outside_zr;  // absent or none: no band warning
  std::optional<double> dev_p99_m;        // absent: quoted as +0
};

// `gsd_lo`, `gsd_hi` in cm/px (bounds count as inside); `zr_m` the band quoted.
std::vector<std::string> notes(const NotesInput& p, double gsd_lo, double gsd_hi, double zr_m);

}  // namespace velmora::zandor
