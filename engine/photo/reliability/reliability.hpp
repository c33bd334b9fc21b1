#pragma once
// Cross-strip reliability: how far apart, across the flight direction, the cameras that
// see each part of the surface stand, and the pull of weakly seen surface towards a smooth
// surface.
#include <Eigen/Core>
#include <opencv2/core.hpp>

#include <array>
#include <span>
#include <vector>

#include "scene/camera.hpp"

namespace velmora::reliability {

struct Settings {
  double CELL_M = 4.0;     // grid cell size in metres
  double LOW = 0.05;       // spread ratio rated 0
  double HIGH = 0.12;      // spread ratio rated 1
  double SMOOTH_M = 60.0;  // Gaussian scale of the smooth surface, metres

  // ValueError for a cell that is not positive.
  void Check() const;
};

// The rating grid laid from the surface's north-west corner: at least 2 by 2 cells, the
// remainder of less than one cell at the east and south edges left out. Cell centres are
// float32, row-major from the north-west corner.
struct CellGrid {
  int nx = 0, ny = 0;
  std::vector<float> xx, yy;
};
CellGrid cell_grid(double x0, double y1, int W, int H, double res, double cell);

struct Grid {
  cv::Mat r;  // float32 (ny, nx), 0..1
  double footprint = 0;
};

// Rates every cell from the plan spread of the cameras that see its centre (depth over
// 1 m, inside a 3 % margin of the width on every side, on a supported surface cell): the
// square root of the smaller eigenvalue of the camera positions' covariance over the
// median ground width of a photograph, mapped from [LOW, HIGH] to [0, 1], zero off
// support, then blurred by one cell. `zz` and `sup` are the surface heights and support at
// the cell centres; `point_z` the sparse point heights (their 1st percentile is the
// ground the photograph widths are measured at). `wh` holds each photograph's full-size
// width and height. IndexError without sparse points.
Grid compute(const Settings& s, const CellGrid& g, std::span<const double> zz,
             std::span<const std::uint8_t> sup, const scene::Cameras& cams,
             std::span<const std::array<double, 2>> wh, std::span<const double> point_z);

struct Stats {
  double low = 0, area_ha = 0;
};
// The share of supported cells rated below 0.5 and the supported area in hectares.
Stats stats(const cv::Mat& r, const cv::Mat& sup, double cell);

// Heights pulled towards the reliability-weighted smooth surface by 1 - r where reliable
// ground lies near; Z and r float32, r stretched onto Z's cells. Returns a new float32
// grid. ZeroDivisionError for a cell size of 0.
cv::Mat regularize(const Settings& s, const cv::Mat& Z, const cv::Mat& r, double res);

}  // namespace velmora::reliability
