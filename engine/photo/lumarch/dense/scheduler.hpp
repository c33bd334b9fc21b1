#pragma once
// Tiles of one dense sweep shared out over CPU threads and outside tile engines: one lane
// per engine and per CPU thread of the shared tile scheduler (base/tiles).
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/callbacks.hpp"
#include "base/tiles.hpp"

namespace velmora::lumarch {

// An outside engine that matches whole tiles (one per worker thread). Its errors carry
// their text in what(); they never fail a sweep.
struct TileEngine {
  virtual ~TileEngine() = default;
  virtual bool paged() = 0;
  virtual long long nslots() = 0;
  // The (nl, h, w) cost volume, box-filtered and (with sgm) aggregated; nothing when the
  // engine skips the tile.
  virtual std::optional<std::vector<float>> tile_volume(const std::vector<int>& views, double x,
                                                        double y, double res,
                                                        const std::vector<double>& pz, int h, int w,
                                                        double p1, double p2, long long win,
                                                        bool sgm, bool var, bool eight) = 0;
};

struct GpuDevice {
  virtual ~GpuDevice() = default;
  virtual std::string name() = 0;  // raw, unstripped
  virtual std::unique_ptr<TileEngine> open() = 0;
};

// The outside engine module: nothing when it is absent or fails.
struct GpuProvider {
  virtual ~GpuProvider() = default;
  virtual std::vector<std::unique_ptr<GpuDevice>> available() = 0;
};

using NamedEngine = std::pair<std::string, std::unique_ptr<TileEngine>>;

// One engine per device that opens; a device that fails gives its line; any other
// failure (the module, the listing, the failure handling itself) leaves no engines.
std::vector<NamedEngine> open_engines(GpuProvider* gpu, const Progress& progress);

// Every tile done once by `tile(r0, c0, engine)`: a lane per engine plus CPU lanes (one
// fewer than `workers` beside engines), a failing engine's tile requeued and the engine
// retired, the last CPU error raised after all joins, leftovers in the calling thread, a
// count line every 20 tiles and at the end, the split line when there were engines.
// Lane lines are queued and delivered by the calling thread.
using TileFn = std::function<void(long long r0, long long c0, TileEngine* engine)>;
void run_tiles(const std::vector<TileKey>& tiles, std::vector<NamedEngine>& engines,
               long long workers, const TileFn& tile, const Progress& progress);

}  // namespace velmora::lumarch
