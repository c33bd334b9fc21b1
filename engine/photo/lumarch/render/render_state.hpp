#pragma once
// The render state of one orthophoto run: every field the driver fills, phase by phase,
// before the tile pool starts, and the loop state the tile loop changes afterwards.
//
// Files:
//   render_state.hpp  Field<T>, ImageSource, OccluderMap, SeamWeight, TileResult, RenderState
//   tile_render.hpp   TileRenderer (a RenderState with its operations): tile_box, foot_box,
//                     covers, sample_img, color_fix, render, finish, checkpoint; save_tiles
//   tile_render.cpp   the operations
//
// Filling: assign a field (`tr.dsm = dsm;`); read it with `tr.dsm.get()` (or `*tr.dsm`,
// `tr.dsm->x`). Reading a field that was never assigned throws RuntimeError naming it.
// Fields that may legitimately be "none" are Field<std::optional<...>> (or a null
// shared_ptr): assigning std::nullopt sets them to none, which is not the same as unset.
//
// Threads: `render` (tile threads) reads only fields that are final before the first tile
// is submitted, plus `abort`; `finish` and `checkpoint` (driver thread) alone change the
// loop state (`dst`, `done_set`, `done`, `pend`, `t_ck`, `cov`). The image source is the
// only shared mutable object and guards itself.
#include <array>
#include <atomic>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>

#include "base/callbacks.hpp"
#include "base/errors.hpp"
#include "base/host.hpp"
#include "base/raster.hpp"
#include "photo/cressin/coverage.hpp"
#include "photo/lumarch/dsm/dsm.hpp"
#include "photo/lumarch/footprints.hpp"
#include "photo/lumarch/render/render_checkpoint.hpp"
#include "photo/lumarch/settings.hpp"
#include "photo/radiometry/settings.hpp"

namespace velmora::lumarch {

// A value that must be assigned before it is read; an unset read names the field.
template <class T>
class Field {
 public:
  explicit Field(const char* name) : name_(name) {}
  Field(const Field&) = delete;
  Field& operator=(const Field&) = delete;

  template <class U>
  Field& operator=(U&& v) {
    v_.emplace(std::forward<U>(v));
    return *this;
  }

  bool is_set() const { return v_.has_value(); }
  void reset() { v_.reset(); }
  const char* name() const { return name_; }

  const T& get() const {
    if (!v_) unset();
    return *v_;
  }
  T& mut() {
    if (!v_) unset();
    return *v_;
  }
  const T& operator*() const { return get(); }
  const T* operator->() const { return &get(); }
  T* operator->() { return &mut(); }

 private:
  [[noreturn]] void unset() const {
    throw RuntimeError(std::string("TileRenderer: field '") + name_ + "' is not set");
  }
  const char* name_;
  std::optional<T> v_;
};

// A photograph decoded at about 1/k of its size, undistorted, blue green red uint8
// (CV_8UC3); `img` empty when it cannot be read.
struct Decoded {
  cv::Mat img;
  int k = 1;
};

// The decoded-photograph cache as the renderer uses it. Every member may be called from
// several tile threads at once; the implementation guards itself.
class ImageSource {
 public:
  virtual ~ImageSource() = default;
  virtual Decoded get(int i) = 0;
  // Decodes the photographs of `ids` that are not yet held, ahead of the sampling.
  virtual void prefetch(const std::vector<int>& ids) = 0;
  // Starts decoding the photographs of `ids` not yet held or on their way, in the
  // background, for tiles still to come; returns at once. A source without background
  // decoders does nothing.
  virtual void ahead(const std::vector<int>& ids) { (void)ids; }
  // Drops the background decodes not yet started (the tiles that wanted them are gone).
  virtual void stop_ahead() {}
  // The photographs of each position of the walk to come (a tile each, in the order they
  // start), so that the source keeps those wanted soonest. A source without a store
  // ignores it.
  virtual void plan(const std::vector<std::vector<int>>& uses) { (void)uses; }
  // The calling thread starts (ends) its work on position k of the plan.
  virtual void begin_use(size_t k) { (void)k; }
  virtual void end_use(size_t k) { (void)k; }
  virtual long long budget() const = 0;
  virtual long long bytes() const = 0;
};

// One photograph's occluder depth map: D float32 (CV_32FC1), depth along the optical axis
// of the nearest seen surface, 0 unknown; `so` depth-map pixels per full-resolution pixel.
struct Occluder {
  cv::Mat D;
  double so = 1.0;
};
// Photograph index -> its depth map; a photograph without an entry is not tested.
using OccluderMap = std::map<int, Occluder>;

// One photograph's seam weight block on the seam grid: float32 (CV_32FC1) weights whose
// first cell is seam-grid row r0, column c0. An empty layer has a block of zeros.
struct SeamWeight {
  long long r0 = 0, c0 = 0;
  cv::Mat w;
};

// The four bands red, green, blue, alpha (CV_8UC1, h0 x w0 each) of one tile's core and its
// per-pixel photograph count (CV_8UC1, h0 x w0, saturating at 255).
struct TileResult {
  std::array<cv::Mat, 4> data;
  cv::Mat cnt;
};

// A submitted tile: its key and the render's future.
struct PendingTile {
  long long tx = 0, ty = 0;
  std::future<TileResult> fut;
};

// The event the driver sets to stop running renders at their next photograph.
class AbortFlag {
 public:
  void set() { v_.store(true, std::memory_order_release); }
  void clear() { v_.store(false, std::memory_order_release); }
  bool is_set() const { return v_.load(std::memory_order_acquire); }

 private:
  std::atomic<bool> v_{false};
};

struct RenderState {
  // Run inputs, set when the run starts. `fennik`: the cameras (R camera-to-world, C,
  // f; its cx, cy are not read, the fields below are) and the photograph paths.
  Field<scene::Cameras> fennik{"fennik"};
  Field<std::vector<std::string>> paths{"paths"};
  Field<std::string> out_path{"out_path"};
  Field<double> res{"res"};
  Field<Progress> progress{"progress"};
  Field<CheckpointStore*> ck{"ck"};  // null: no checkpoint object

  // Libraries and settings. `settings`: the module constants as read at the driver's call
  // (TAU, NEG, SEAM_TAU, MB_LEVELS, OCC_TOL, OCC_PEN ...); `radiometry`: the colour-balance
  // settings `color_fix` hands to its correction.
  Field<Settings> settings{"settings"};
  Field<radiometry::Settings> radiometry{"radiometry"};
  Field<bool> PLANE_XY{"PLANE_XY"};
  Field<std::shared_ptr<const OccluderMap>> occl{"occl"};  // null: none

  // Surface. `fillg`: float32 on the cells of `dsm`, 1 where filled beyond the points.
  Field<Dsm> dsm{"dsm"};
  Field<std::optional<cv::Mat>> fillg{"fillg"};

  // Cameras, n = fennik.C.size() entries each.
  Field<std::vector<double>> cx{"cx"}, cy{"cy"};
  Field<std::vector<double>> wimg{"wimg"}, himg{"himg"};
  Field<std::vector<double>> gains{"gains"};

  // Output layout.
  Field<double> x0{"x0"}, y1{"y1"};
  Field<long long> W{"W"}, H{"H"};
  Field<std::shared_ptr<ImageSource>> cache{"cache"};
  Field<std::optional<std::string>> tiles_key{"tiles_key"};
  Field<std::array<double, 2>> zrange{"zrange"};
  Field<std::vector<std::array<double, 4>>> vbox{"vbox"};  // [x0, x1, y0, y1] per photograph
  Field<std::vector<bool>> obl_{"obl_"};
  Field<std::optional<double>> max_gsd_{"max_gsd_"};

  // Seams and colour.
  Field<std::optional<std::vector<SeamWeight>>> seam_w{"seam_w"};
  Field<std::optional<long long>> seam_f{"seam_f"};
  Field<std::optional<std::vector<std::array<double, 3>>>> gain3{"gain3"};  // BGR
  Field<std::array<double, 2>> vig{"vig"};
  Field<std::optional<std::vector<std::array<double, 2>>>> plane3{"plane3"};
  Field<std::optional<std::vector<double>>> gamma3{"gamma3"};

  // Tiles.
  Field<long long> ntiles{"ntiles"};
  Field<bool> use_mb{"use_mb"};
  Field<long long> pad{"pad"};
  AbortFlag abort;
  Field<double> bx0{"bx0"}, bx1{"bx1"}, by0{"by0"}, by1{"by1"};

  // Output and loop state (driver thread only). `cov` none: no coverage is added or
  // saved. `dst` is closed (not open) after `checkpoint` fails to reopen it. `_t`: the
  // wall clock in seconds; `t_ck`: the time of the last tile checkpoint.
  Field<std::optional<cressin::Coverage>> cov{"cov"};
  Field<std::set<TileKey>> done_set{"done_set"};
  Field<std::function<double()>> _t{"_t"};
  Field<double> t_ck{"t_ck"};
  Field<raster::Raster> dst{"dst"};
  Field<std::deque<PendingTile>> pend{"pend"};
  Field<long long> done{"done"};
  // Compression threads of the output's writes (GDAL's NUM_THREADS), kept when `checkpoint`
  // reopens it: with several tile workers the driver thread's DEFLATE writes limit the loop.
  int write_threads = 1;
};

// The wall clock in seconds (what `_t` is set to by default).
double wall_seconds();

}  // namespace velmora::lumarch
