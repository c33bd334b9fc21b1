#pragma once
// The object mode's module constants with their defaults, written once.
#include <vector>

namespace velmora::tolvane {

struct Settings {
  // Median camera-to-centre distance of the normalised object frame; region sizes are
  // fractions of it (the model has no true scale).
  double UNIT_DIST = 60.0;
  // Source views per reference view.
  long long N_SRC = 8;
  // Growth of an automatically found keep region, and its size bounds in UNIT_DIST.
  double ROI_MARGIN = 1.1;
  std::vector<double> ROI_LIMITS = {0.15, 1.2};
  long long ELLIPSE_ITERS = 5;
  long long ELLIPSE_SPREAD = 90;
  double ELLIPSE_MIN_RATIO = 0.5;
  double ELLIPSE_MAX = 2.0;
  long long VIS_MIN_OBS = 3;
  double VIS_MIN_ANGLE = 10.0;
  double VIS_TRIM = 0.5;

  void Check() const {}
};

}  // namespace velmora::tolvane
