#pragma once
// One pass over every point of a file: counts, extent, occupied area on a density grid,
// point and pulse densities, return shares and the class histogram.
#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/callbacks.hpp"
#include "geodata/lidar/points.hpp"
#include "geodata/lidar/settings.hpp"

namespace velmora::lidar {

// The density grid over the box (x0..x1, y0..y1).
struct Grid {
  double x0 = 0, x1 = 0, y0 = 0, y1 = 0;
  double area_box = 0, cell = 0;
  long long nx = 1, ny = 1;
};

// Lays the grid out for `n` announced points: cells holding 8 points on average, at most
// about `grid_cells` of them, at least 0.001 units wide. A box that is not finite counts
// as empty; a long box of almost no width gets wider cells so that the grid stays
// within max(2 * grid_cells + 2, 2^22) cells.
Grid layout_grid(double x0, double x1, double y0, double y1, uint64_t n, long long grid_cells);

// A block of raw records handed to the survey; its memory stays valid until the next
// call of the source.
struct RawRows {
  const uint8_t* rows = nullptr;
  uint64_t m = 0;
};
using BlockSource = std::function<bool(RawRows&)>;
// Maps m points (x, y, z interleaved) in place into the survey's coordinates.
using Transform = std::function<void(std::vector<double>& xyz, size_t m)>;

struct SurveyCounts {
  uint64_t done = 0, kept = 0, first = 0, multi = 0, withheld = 0;
  double lo[3], hi[3];  // extent of the kept points (NaN where a coordinate was NaN)
  std::array<long long, 256> classes{};
  double area = 0, dens = 0, pdens = 0;
  Grid grid;
};

// Reads every block of `source` once. `tf` may be empty (no transform). `cancel` is
// asked once per block after it is read; a yes raises RuntimeError "Da huy doc LAS.".
// `progress` gets one line per block that kept a point.
SurveyCounts survey_points(const Layout& lay, uint64_t n, const Grid& grid,
                           const BlockSource& source, const Transform& tf,
                           const Progress& progress, const Cancel& cancel);

// Decimal digits with a comma between groups of three.
std::string grouped(unsigned long long v);

}  // namespace velmora::lidar
