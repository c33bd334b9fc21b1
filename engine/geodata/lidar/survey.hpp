#pragma once
// One pass over every point of a file: counts, extent, occupied area on a density grid,
// point and pulse densities, return shares and the class histogram.
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/callbacks.hpp"
#include "geodata/lidar/crs.hpp"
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

// The records of a plain LAS file in blocks of at most `block` records, each mapped while
// it is read; the region is checked against the file at the first block.
BlockSource plain_blocks(const std::string& path, uint64_t offset, uint64_t n, size_t rec,
                         uint64_t block);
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
                           const BlockSource& source, const Transform& tf, const Progress& progress,
                           const Cancel& cancel);

// The survey of a file: the counts and the figures derived from them.
struct SurveyReport {
  SurveyCounts counts;
  std::optional<double> spacing;  // mean point spacing from the pulse density
  double multi_return = 0;        // share of first returns with later ones
  bool classified = false;        // any point in a class above 1
  std::string vertical, vertical_name;
};

// Surveys `n` records laid out as `lay` whose header box is `bounds` (min x, max x, min
// y, max y, ...): with `tf` the box corners and every point are mapped into its
// target CRS first. `crs` (may be null) names the height reference.
SurveyReport survey(const Layout& lay, uint64_t n, const double bounds[6], const ToEpsg* tf,
                    const Crs* crs, const BlockSource& source, const Progress& progress,
                    const Cancel& cancel, const Settings& settings);

// A number of a summary as the host gave it: integers and floats print differently.
using Number = std::variant<long long, double>;

// What `describe` prints, read from a survey's result (or the host's own dictionary).
struct Summary {
  std::string version, fmt;
  bool compressed = false;
  Number points = 0ll, withheld = 0ll, kept = 0ll;
  std::optional<std::string> crs;  // none or empty: no CRS
  std::string crs_source, vertical, vertical_name;
  Number area_m2 = 0.0, zmin = 0.0, zmax = 0.0, density = 0.0, pulse_density = 0.0;
  std::optional<Number> spacing;
  Number multi_return = 0.0;
  bool classified = false;
  std::vector<std::pair<long long, Number>> classes;  // any order: printed by class
  bool rgb = false;
};

// A few Vietnamese lines: format, count and withheld points; CRS and height reference;
// then, when points were kept, area and height range, densities and spacing, classes.
std::string describe(const Summary& s);

// Decimal digits with a comma between groups of three.
std::string grouped(unsigned long long v);

}  // namespace velmora::lidar
