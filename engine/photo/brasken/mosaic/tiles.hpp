#pragma once
// The tile phase of the 2D mosaic: the tile grid with the photographs' boxes, the tile
// renderer and what is done with each finished tile. The driver runs them through the
// engine's in-order tile scheduler (base/tiles): the renderer on the tile threads, the
// finished tiles on the driver's thread.
#include <array>
#include <atomic>
#include <deque>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include <Eigen/Core>
#include <opencv2/core.hpp>

#include "base/tiles.hpp"
#include "photo/brasken/camera.hpp"
#include "photo/brasken/mosaic/mosaic_seams.hpp"
#include "photo/brasken/mosaic/prepared_cache.hpp"
#include "photo/cressin/coverage.hpp"
#include "photo/radiometry/settings.hpp"

namespace velmora::brasken {

using velmora::TileBox;

// A photograph's frame as the raster sees it: raster pixel (column, row) lands on its pixel
// A (column, row) + b; a cell can get weight from it only within `margin` of its frame
// [0, w] x [0, h] (in its pixels).
struct TileFrame {
  Eigen::Matrix2d A = Eigen::Matrix2d::Identity();
  Eigen::Vector2d b = Eigen::Vector2d::Zero();
  double w = 0, h = 0, margin = 0;
};

// The frame of a photograph placed by T on a raster of cell `res` whose corner is (minE,
// maxN), with the margin its prepared weight grid can reach beyond the frame (its reduction
// and the warp's interpolation, doubled for the decoded size's rounding).
TileFrame tile_frame(const MapTransform& T, const MetaRecord& m, double res, double minE,
                     double maxN, long long WEIGHT_DOWN);

// The mosaic's tile grid and the photographs' boxes on it.
struct TileLayout {
  long long W = 0, H = 0, TILE = 1024, pad = 0;
  // Per photograph (smallest column, largest column, smallest row, largest row).
  std::vector<std::array<double, 4>> bbox;
  // Per photograph when given (else empty): its frame, which rules out the photographs
  // whose box overlaps a window their rotated frame misses.
  std::vector<TileFrame> frames;

  velmora::TileGrid tile_grid() const { return {W, H, TILE, pad}; }
  TileBox tile_box(long long tx, long long ty) const { return tile_grid().box(tx, ty); }
  // Photographs whose box overlaps the window strictly and, with frames, whose frame
  // (widened by its margin) meets the window's cells, in index order.
  std::vector<long long> tile_images(long long txp, long long typ, long long w, long long h) const;
  // Every tile origin once, serpentine along the raster's shorter side.
  std::vector<TileKey> tiles() const { return tile_grid().serpentine(Strips::AlongShorterSide); }
};

// Band-first uint8 tile: data holds (4 * h0) rows of w0 (R, G, B, alpha bands one below
// the other); cnt (h0, w0) the photographs with valid weight, saturating at 255.
struct TileResult {
  cv::Mat data;
  cv::Mat cnt;
  cv::Mat band(int b) const { return data.rowRange(b * cnt.rows, (b + 1) * cnt.rows); }
};

// The run state a tile render reads; fixed before the tile threads start.
struct RenderRun {
  TileLayout grid;
  PreparedCache* cache = nullptr;
  std::vector<std::vector<Eigen::Vector2d>> crpx;  // footprint corners in raster pixels
  std::vector<MapTransform> T;
  double res = 0, minE = 0, maxN = 0;
  std::optional<ColorFit> color;
  std::vector<double> gains;
  std::optional<std::vector<seams::WeightWindow>> seam_w;
  long long seam_f = 2;
  bool use_mb = false;
  double NEG = -1e9;
  double FEATHER_SHARPNESS = 150.0;
  long long MB_LEVELS = 4;
  int prefetch_workers = 4;
  radiometry::Settings rs;
};

// Cancelled when `stop` is set at a photograph's turn.
TileResult render(const RenderRun& run, long long tx, long long ty,
                  const std::atomic<bool>* stop = nullptr);

// What is done with each finished tile, in order, on the driver's thread.
struct TileSink {
  std::function<void(long long tx, long long ty, const TileResult&)> write;
  cressin::Coverage* cov = nullptr;
  long long ntiles = 0, done = 0;
  std::function<void(double, const std::string&)> check;

  // Writes the tile, adds it to the coverage and reports through `check` at
  // 75 + 21 * done / ntiles.
  void operator()(const TileKey& key, const TileResult& r);
};

// Tile threads the memory allows (tile_workers) for tiles measured to take `per_tile` bytes
// at their peak, against 0.6 x the free memory less the cache budget; at least 1, at most
// TILE_WORKERS and the tile count.
long long tile_pool_size(double per_tile, double free_bytes, long long budget,
                         long long TILE_WORKERS, long long ntiles);

// Writes the four bands of a tile at (tx, ty) of a 4-band raster.
void write_tile(raster::Raster& dst, long long tx, long long ty, const TileResult& r);

}  // namespace velmora::brasken
