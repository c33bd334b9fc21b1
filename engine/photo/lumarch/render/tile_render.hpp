#pragma once
// The orthophoto tile renderer: a RenderState (render_state.hpp) with its operations.
//
//   TileBox  tile_box(tx, ty)                                 core size, padded window
//   FootBox  foot_box(i, cell, gx0, gy1, Hg, Wg)              (r0, r1, c0, c1) on a ground grid
//   bool     covers(i, bx0, bx1, by0, by1, zlo, zhi)          may photograph i see the box
//   optional<Sample> sample_img(i, cache_, XX, YY, ZZ, SUP, h, w, bx0, bx1, by0, by1)
//   cv::Mat  color_fix(i, samp, rr)                           corrected BGR float32
//   vector<int> tile_photos(tx, ty)                           the photographs a tile may use
//   TileResult render(tx, ty)                                 tile threads; Cancelled on abort
//   void     finish()                                         driver: oldest pending tile
//   void     checkpoint()                                     driver: close, save, reopen
//   save_tiles(ck, key, done_set, cov, complete, total)       the tile checkpoint archive
//
// The driver fills every field (render_state.hpp) before it calls an operation that reads
// it; an unset field fails with RuntimeError naming it.
#include <array>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "base/tiles.hpp"
#include "photo/lumarch/render/render_state.hpp"

namespace velmora::lumarch {

using velmora::TileBox;

// Rows r0 <= r < r1, columns c0 <= c < c1; empty when r1 <= r0 or c1 <= c0.
struct FootBox {
  long long r0, r1, c0, c1;
};

// One photograph's samples on an h x w grid: samp CV_8UC3 (BGR), ok CV_8UC1 (0/1), tan
// CV_32FC1 (viewing cost), rr CV_32FC1, or CV_32FC3 (rr, x, y) with PLANE_XY.
struct Sample {
  cv::Mat samp, ok, tan, rr;
};

class TileRenderer : public RenderState {
 public:
  TileBox tile_box(long long tx, long long ty) const;
  FootBox foot_box(int i, double cell, double gx0, double gy1, long long Hg, long long Wg) const;
  bool covers(int i, double bx0, double bx1, double by0, double by1, double zlo, double zhi) const;

  // XX, YY, ZZ CV_32FC1 and SUP CV_8UC1 (non-zero = trusted), all h x w.
  std::optional<Sample> sample_img(int i, ImageSource& cache_, const cv::Mat& XX, const cv::Mat& YY,
                                   const cv::Mat& ZZ, const cv::Mat& SUP, long long h, long long w,
                                   double bx0, double bx1, double by0, double by1) const;
  cv::Mat color_fix(int i, const cv::Mat& samp, const cv::Mat& rr) const;

  // The photographs that may have a valid cell in tile (tx, ty)'s padded window, in index
  // order: those the box test passes whose frame may hold the image of a point of the
  // window on the surface. The render passes over every other one (it has no valid cell
  // there, so it adds nothing), and decodes only these.
  std::vector<int> tile_photos(long long tx, long long ty) const;

  // Safe on any number of tile threads at once; touches no loop state.
  TileResult render(long long tx, long long ty) const;

  // Driver thread only. `finish` writes the oldest pending tile; `write` a tile's result.
  void finish();
  void write(long long tx, long long ty, TileResult&& r);
  void checkpoint();

  // Closes `dst` when open and leaves it closed (a later close is a no-op).
  void close_dst();

  // Frees the working grids `render` keeps for the tiles still to come (one set a tile
  // thread; a render after this makes new ones).
  void drop_work();

 private:
  struct Scratch;  // working grids reused across the photographs of one tile
  struct Window;   // a tile's padded window: its pixel centres and points on the surface
  struct Work;     // one tile's working grids, kept for the next tile
  // The working grids of tiles that have ended, for the next renders to take.
  mutable std::mutex work_mu_;
  mutable std::vector<std::shared_ptr<Work>> work_;
  std::shared_ptr<Work> take_work() const;
  void window(long long tx, long long ty, Window& g, Work* wk = nullptr) const;
  // False only when no point within the block boxes (x, y, z low, then high) can project
  // into photograph i's frame.
  bool may_see(int i, const std::vector<std::array<float, 6>>& blocks) const;
  std::vector<int> photos_of(const Window& g,
                             const std::vector<std::array<float, 6>>& blocks) const;
  bool sample_into(int i, ImageSource& cache_, const cv::Mat& XX, const cv::Mat& YY,
                   const cv::Mat& ZZ, const cv::Mat& SUP, double bx0, double bx1, double by0,
                   double by1, Sample& s, Scratch& k) const;
  // With `box`, only the cells in it are wanted exactly; the others only for being finite
  // or not (the blends weigh them by 0). True when every cell outside `box` is finite.
  bool color_fix_into(int i, const cv::Mat& samp, const cv::Mat& rr, Scratch& k,
                      const cv::Rect* box = nullptr) const;
};

// Stores the finished tiles (ascending by tx, then ty) and the coverage sums under `key`
// in the tile checkpoint, then reports partial progress unless `complete`. Nothing without
// an active store or a key. An OSError of the store is swallowed.
void save_tiles(CheckpointStore* ck, const std::optional<std::string>& key,
                const std::set<TileKey>& done_set, const cressin::Coverage* cov, bool complete,
                long long total);

}  // namespace velmora::lumarch
