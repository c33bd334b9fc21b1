#pragma once
// Per-block image-count totals gathered while the tiles of one output raster are written.
#include <array>
#include <map>

#include <opencv2/core.hpp>

#include "base/raster.hpp"
#include "photo/cressin/keep_mask.hpp"
#include "photo/cressin/settings.hpp"

namespace velmora::cressin {

// Geometry of a block grid over a raster: blocks of k×k pixels anchored at the raster's
// upper-left pixel (x = ox at its west edge, y = oy at its north edge).
struct BlockGrid {
  long long W = 0, H = 0;
  double res = 0, ox = 0, oy = 0;
  long long k = 1, gw = 0, gh = 0;

  static BlockGrid make(long long W, long long H, double res, double origin_x, double origin_y,
                        const Settings& s);
  double block_side() const { return double(k) * res; }
  raster::Affine transform() const {
    return raster::Affine::from_origin(ox, oy, res * double(k), res * double(k));
  }
};

// The accumulated state: one float32 (gh, gw) grid per threshold (THRESHOLDS order) and
// the pixel count n. The grids may be views of arrays owned elsewhere.
struct Totals {
  std::array<cv::Mat, 3> sum;
  cv::Mat n;
};

// Shares per image count (keys 1, 2, 3).
using Shares = std::map<int, cv::Mat>;

// Folds one tile's per-pixel image counts (`cnt`, any single-channel type) into the totals
// of the blocks it touches. Raises IndexError before any change when the tile is empty,
// starts before the grid or reaches past it; ValueError when a grid has the wrong shape.
void add_tile(const BlockGrid& g, Totals& t, long long y0, long long x0, const cv::Mat& cnt);

// sum[t] / max(n, 1), float32, per threshold.
Shares fracs(const Totals& t);

// An accumulator that owns its totals, for engine callers.
class Coverage {
 public:
  Coverage(long long W, long long H, double res, double origin_x, double origin_y,
           const Settings& s = {});
  BlockGrid grid;
  Totals totals;

  void add(long long y0, long long x0, const cv::Mat& cnt) { add_tile(grid, totals, y0, x0, cnt); }
  Shares fracs() const { return cressin::fracs(totals); }
  KeepMask mask(int min_cov = 3, double shrink_m = 1.0, double smooth_m = 1.5) const {
    return mask_from_frac(fracs(), grid.block_side(), min_cov, shrink_m, smooth_m, false);
  }
  raster::Affine transform() const { return grid.transform(); }
};

}  // namespace velmora::cressin
