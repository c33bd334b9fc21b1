#pragma once
// valtor's module constants with their defaults: the one place a default is written.
// CELL_MIN_M takes VELMORA_DSM_CELL in the binding, at import.
#include <vector>

namespace velmora::valtor {

struct Settings {
  double CELL_MIN_M = 0.25;       // smallest DSM cell, metres
  double CELL_PER_DEPTH = 1.25;   // cell per metre of depth-pixel ground size
  double MAX_CELLS = 30000000.0;  // cells of one grid when the cell size is chosen
  long long MAX_SIDE = 30000;     // cells along one side when the cell size is chosen
  double MARGIN_M = 10.0;         // margin around the sparse points' box, metres
  std::vector<long long> FILL_STEPS = {2, 4, 8};  // gap-filling disc radii, cells
  double MEDIAN_M = 1.0;          // median window aimed at, metres
  long long FLUSH_POINTS = 4000000;  // buffered points at which the accumulator works
  double OUTLIER_CAP_M = 25.0;    // floor of the deviation cap from the coarse surface
  double TOL_PER_M = 0.5;         // cap growth per metre away from the sparse points
  long long MIN_NEIGHBOR_POINTS = 5;  // accepted points a cell's 3 x 3 block needs
};

}  // namespace velmora::valtor
