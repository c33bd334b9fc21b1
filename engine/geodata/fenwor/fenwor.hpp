#pragma once
// Height-control points from a LiDAR cloud: for sparse model points, the stable flat
// surfaces of the cloud beneath them, their heights in the model's frame, split into
// control and held-out check points; and the check statistics of a solved model against
// such targets.
#include <array>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/callbacks.hpp"
#include "geodata/lidar/survey.hpp"

namespace velmora::fenwor {

struct Settings {
  double RADIUS = 1.0;       // m: cloud points around a sparse point
  long long MIN_POINTS = 8;  // for a stable plane
  double MAX_NMAD = 0.05;    // m: plane residual NMAD
  double MAX_SLOPE_DEG = 15.0;
  double MARGIN = 5.0;          // m around the points' box
  double OUTLIER_NMAD = 4.0;    // model - target farther than this many NMAD from the median
  long long BLOCK = 1 << 18;    // records per read
  unsigned SEED = 20240611;     // the hold-out shuffle
  double DEM_SIGMA = 0.5;       // m
  double DEM_MAX_SLOPE = 0.10;  // local slope of the DEM, rise per run
  double DEM_BARE = 1.0;        // m above the DEM (after the common offset): still bare earth
  double DEM_STEP = 2.5;        // m either side of a point for its slope
  double DEM_CELL = 1.0;        // m: sampling grid of the DEM over the points' box
  long long DEM_MAX_CELLS = 16'000'000;  // a larger box gets coarser cells
  void Check() const;
};

struct Selection {
  std::vector<long long> use, hold;
  std::vector<double> z_use, z_hold;
  long long n_stable = 0, n_in = 0;
  nlohmann::ordered_json before;  // median, nmad_raw, tilt, bearing
};

// The records of a compressed (LAZ) cloud, decompressed elsewhere: the blocks of at most
// `block` records of `rec` bytes each of the file at `path`.
using LazBlocks =
    std::function<lidar::BlockSource(const std::string& path, uint64_t block, size_t rec)>;

// True for a raster GDAL opens, false for a LAS/LAZ file ("LASF").
bool is_dem(const std::string& path);

// `pts` n x 3 rows in the local frame (x = E - origin[0], y = N - origin[1], heights
// above the take-off point); `datum` lifts them to absolute heights. `crs`, when given,
// overrides the file's own. Cancelled when `cancel` answers yes between blocks. A LAZ
// cloud is read through `laz` block by block (refused without it).
Selection select(const std::string& path, const std::optional<std::string>& crs, long long epsg,
                 const std::array<double, 2>& origin, const std::vector<double>& pts, double datum,
                 double hold, const Progress& progress, const Cancel& cancel,
                 const Settings& s = {}, const LazBlocks& laz = {});

// The same from a DEM raster (its own coordinate system): heights bilinear, stable where
// the DEM's local slope is at most DEM_MAX_SLOPE and the point lies on bare earth (at most
// DEM_BARE above the DEM once the median offset of model - target is taken out), and
// within OUTLIER_NMAD NMAD of the median of model - target over those bare points.
Selection select_dem(const std::string& path, long long epsg, const std::array<double, 2>& origin,
                     const std::vector<double>& pts, double datum, double hold,
                     const Progress& progress, const Cancel& cancel, const Settings& s = {});

// n, median, nmad, rmse of (model z - dz - z) over rows `idx`, tilt (m per 100 m) from
// 10 points on; null where undefined.
nlohmann::ordered_json check(const std::vector<double>& pts, const std::array<double, 2>& origin,
                             const std::vector<long long>& idx, const std::vector<double>& z,
                             double dz);

}  // namespace velmora::fenwor
