#pragma once
// Tiles of a raster worked in parallel: the grid and its orders, the number of tile
// threads the memory allows, and two schedulers.
//
//   run_in_order  a bounded pool renders tiles ahead while the calling thread writes the
//                 finished ones in order; a checkpoint every N seconds with no tile pending;
//                 a stop request honoured between tiles (the orthophoto, the 2D mosaic).
//   run_lanes     one shared queue emptied by worker lanes, each with its own context (an
//                 outside engine or the CPU); a lane that may fail gives its tile back and
//                 retires; lines from the lanes delivered by the calling thread (the
//                 dense sweep, whose tiles write disjoint cells themselves).
//
// Tiles are named by their origin (tx, ty): the column and row of their first pixel.
#include <atomic>
#include <deque>
#include <functional>
#include <future>
#include <string>
#include <utility>
#include <vector>

#include "base/callbacks.hpp"
#include "base/errors.hpp"
#include "base/pool.hpp"

namespace velmora {

using TileKey = std::pair<long long, long long>;  // (tx, ty)

// A tile's core (h0 x w0 pixels at its origin, clipped to the raster) and its padded
// window (h x w at column txp, row typ; it may reach past the raster's edges).
struct TileBox {
  long long h0, w0, txp, typ, h, w;
};

// The strips a serpentine order walks: rows from the top (each left to right, the next
// right to left, ...), columns from the left (each top to bottom, the next bottom to
// top, ...), or the strips that run along the raster's shorter side (columns when the
// raster is wider than high, else rows).
enum class Strips { Rows, Columns, AlongShorterSide };

struct TileGrid {
  long long W = 0, H = 0;  // raster width and height in pixels
  long long tile = 1024;   // core side (at least 1)
  long long pad = 0;       // padding on every side of a core

  TileBox box(long long tx, long long ty) const;
  // Tiles across and down, and in all.
  long long cols() const;
  long long rows() const;
  long long count() const { return cols() * rows(); }
  // Every tile once: row by row, each left to right.
  std::vector<TileKey> raster_order() const;
  // Every tile once in serpentine order: consecutive tiles are neighbours, so the
  // photographs and caches one tile needs are mostly those of the last.
  std::vector<TileKey> serpentine(Strips strips = Strips::Rows) const;
};

// Tile threads the memory allows: the room is `share` of the free bytes less what is
// `reserved` (a cache's budget still to be filled); as many tiles of `per_tile` bytes as
// fit in it, at least 1, at most `max_workers` and `ntiles`. A figure that is not a
// number gives 1.
long long tile_workers(double per_tile, double free_bytes, double reserved, long long max_workers,
                       long long ntiles, double share = 0.6);

// Seconds of the wall clock (the default clock of the checkpoint cadence).
double tile_clock();

// ---------------------------------------------------------------- run_in_order

// What a render may read between its own steps: set once the loop leaves on an error or a
// stop request (the render then throws Cancelled rather than finish a tile nobody writes).
using TileStop = const std::atomic<bool>&;

struct InOrderOptions {
  long long workers = 1;  // tile threads (at least 1)
  // Finished tiles that may wait to be written while the threads go on with the next
  // ones: at most `workers` + `held` tiles pending. With none, a thread whose tile is done
  // before the oldest pending one waits for it.
  long long held = 0;
  // Asked before each tile is handed out, and before each pending tile is written once
  // every tile is handed out when `cancel_while_draining`; Cancelled when it answers true.
  Cancel cancel;
  bool cancel_while_draining = true;
  // Called on the calling thread once every pending tile is written, whenever more than
  // `checkpoint_every_s` seconds of `clock` passed since the loop started or since the
  // last checkpoint; empty: none. None is made at the end: the finished state is the
  // caller's to keep.
  std::function<void()> checkpoint;
  double checkpoint_every_s = 60.0;
  std::function<double()> clock;  // empty: tile_clock
  // Called on the calling thread when the loop leaves on an error or a stop request,
  // after `stop` is set and before the tile threads are joined (close the output there).
  std::function<void()> on_abort;
};

// Renders every tile of `tiles` on the tile threads (render(key, stop) -> R) and writes
// each result on the calling thread, in the order of `tiles` (write(key, R&&)). A tile not
// yet started when the loop leaves never renders. The first error of a render, a write,
// the checkpoint or the stop request is raised in the caller once the threads are joined.
template <class R>
void run_in_order(const std::vector<TileKey>& tiles, const InOrderOptions& opt,
                  const std::function<R(const TileKey&, TileStop)>& render,
                  const std::function<void(const TileKey&, R&&)>& write);

// ---------------------------------------------------------------- run_lanes

struct TileLane {
  std::string name;
  // A lane that may fail (an outside engine): a tile it fails goes back to the queue and
  // the lane retires. An error of any other lane fails the run.
  bool may_fail = false;
};

// What the lanes tell as they go; each is called on the lane's thread, one call at a time
// over all lanes. Lines posted through `post` reach the progress function on the calling
// thread in the order posted (a failing progress function loses its line only).
struct LaneEvents {
  using Post = std::function<void(std::string)>;
  // A tile done by `lane`; `done` counts the tiles the lanes finished so far.
  std::function<void(size_t lane, const TileKey& key, long long done, const Post& post)> done;
  // A tile failed by a lane that may fail (it is queued again), with the error's what().
  std::function<void(size_t lane, const TileKey& key, const std::string& what,
                     const Post& post)>
      retired;
};

// Every tile of `tiles` done once by work(lane, key), lane an index of `lanes`: one thread
// per lane. Once every lane has stopped, the last error of a lane that may not fail is
// raised; otherwise tiles left in the queue (given back by retired lanes) are done on the
// calling thread as work(-1, key), uncounted. `cancel`, asked before each tile a lane
// takes, stops every lane, and raises Cancelled after the joins.
using LaneWork = std::function<void(long long lane, const TileKey& key)>;
void run_lanes(const std::vector<TileKey>& tiles, const std::vector<TileLane>& lanes,
               const LaneWork& work, const LaneEvents& events, const Progress& progress,
               const Cancel& cancel = {});

// ---------------------------------------------------------------- run_in_order's body

template <class R>
void run_in_order(const std::vector<TileKey>& tiles, const InOrderOptions& opt,
                  const std::function<R(const TileKey&, TileStop)>& render,
                  const std::function<void(const TileKey&, R&&)>& write) {
  const size_t nw = (size_t)std::max(1LL, opt.workers);
  const size_t held = (size_t)std::max(0LL, opt.held);
  const std::function<double()> clock = opt.clock ? opt.clock : std::function<double()>(tile_clock);
  std::atomic<bool> stop{false};
  ThreadPool pool((int)nw);
  std::deque<std::pair<TileKey, std::future<R>>> pend;
  auto finish = [&] {
    auto p = std::move(pend.front());
    pend.pop_front();
    R r = p.second.get();
    write(p.first, std::move(r));
  };
  double t_ck = opt.checkpoint ? clock() : 0.0;
  try {
    for (const TileKey& key : tiles) {
      if (cancelled(opt.cancel)) throw Cancelled();
      pend.emplace_back(key, pool.submit([&render, &stop, key] {
        if (stop.load()) throw Cancelled();
        return render(key, stop);
      }));
      if (pend.size() >= nw + held) finish();
      if (opt.checkpoint && clock() - t_ck > opt.checkpoint_every_s) {
        while (!pend.empty()) finish();
        opt.checkpoint();
        t_ck = clock();
      }
    }
    while (!pend.empty()) {
      if (opt.cancel_while_draining && cancelled(opt.cancel)) throw Cancelled();
      finish();
    }
  } catch (...) {
    stop.store(true);
    pool.drop_pending();
    if (opt.on_abort) try {
        opt.on_abort();
      } catch (...) {}
    pend.clear();
    pool.join();
    throw;
  }
  pool.join();
}

}  // namespace velmora
