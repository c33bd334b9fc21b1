/*
 * Lays a grid of tiles over a raster, sizes the worker pool from free memory, and runs tiles on
 * worker lanes. In run_lanes the lane threads pull keys from one queue, while the calling thread
 * delivers their progress lines until the last lane ends. It then joins them, raises what they
 * recorded, or does the leftover tiles itself. Three mutexes split the state: the queue and stop
 * request, the count with the error and events, and the lines.
 */
#include "base/tiles.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>

namespace velmora {

namespace {

// Rounds up so a partial tile counts: 250 pixels in tiles of 100 give (250 + 99) / 100 = 3. An
// empty raster gives 0.
long long ceil_div(long long n, long long d) { return n <= 0 ? 0 : (n + d - 1) / d; }

void check_tile(long long tile) {
  if (tile < 1) throw ValueError("the tile side must be at least 1");
}

std::string what_of(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return x.what();
  } catch (...) {
    return "";
  }
}

}  // namespace

TileBox TileGrid::box(long long tx, long long ty) const {
  // The last column and row are cut at the raster's edge: W = 250, tile = 100, tx = 200 leaves w0
  // = 50. The padding is not cut, so txp and typ can be negative.
  const long long h0 = std::min(tile, H - ty), w0 = std::min(tile, W - tx);
  return {h0, w0, tx - pad, ty - pad, h0 + 2 * pad, w0 + 2 * pad};
}

long long TileGrid::cols() const {
  // Must come before the division, which a zero side would break.
  check_tile(tile);
  return ceil_div(W, tile);
}

long long TileGrid::rows() const {
  check_tile(tile);
  return ceil_div(H, tile);
}

std::vector<TileKey> TileGrid::raster_order() const {
  const long long nc = cols(), nr = rows();
  std::vector<TileKey> out;
  out.reserve((size_t)(nc * nr));
  for (long long r = 0; r < nr; ++r)
    for (long long c = 0; c < nc; ++c) out.emplace_back(c * tile, r * tile);
  return out;
}

std::vector<TileKey> TileGrid::serpentine(Strips strips) const {
  const long long nc = cols(), nr = rows();
  if (strips == Strips::AlongShorterSide) strips = W > H ? Strips::Columns : Strips::Rows;
  const bool by_cols = strips == Strips::Columns;
  const long long outer = by_cols ? nc : nr, inner = by_cols ? nr : nc;
  std::vector<TileKey> out;
  out.reserve((size_t)(nc * nr));
  for (long long k = 0; k < outer; ++k)
    for (long long j = 0; j < inner; ++j) {
      // Odd strips run backwards, so with 3 tiles per strip the second goes 2, 1, 0 and starts
      // beside the end of the first.
      const long long i = k % 2 == 0 ? j : inner - 1 - j;
      out.emplace_back(by_cols ? TileKey{k * tile, i * tile} : TileKey{i * tile, k * tile});
    }
  return out;
}

long long tile_workers(double per_tile, double free_bytes, double reserved, long long max_workers,
                       long long ntiles, double share) {
  // With a share of 0.6, 1000 bytes free, 150 reserved and 100 per tile: (600 - 150) / 100 gives
  // 4.
  const double fit = std::floor((share * free_bytes - reserved) / per_tile);
  const long long cap = std::min(max_workers, ntiles);
  // Compared as doubles first: a figure past the integers (or not a number) is never cast.
  long long n;
  // Written as a negation so that NaN, which fails every comparison, also ends at 1.
  if (!(fit >= 1.0))
    n = 1;
  else if (fit >= (double)cap)
    n = cap;
  else
    n = (long long)fit;
  return std::max(1LL, std::min(n, cap));
}

double tile_clock() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

void run_lanes(const std::vector<TileKey>& tiles, const std::vector<TileLane>& lanes,
               const LaneWork& work, const LaneEvents& events, const Progress& progress,
               const Cancel& cancel) {
  std::mutex qmu;  // the queue and the stop request
  std::deque<TileKey> jobs(tiles.begin(), tiles.end());
  bool stopped = false;
  std::exception_ptr stop_err;

  std::mutex lock;  // the count, the error slot and the events
  long long done = 0;
  std::exception_ptr err;

  // Lines from the lanes, delivered in order by the calling thread.
  std::mutex lmu;
  std::condition_variable lcv;
  std::deque<std::string> lines;
  size_t running = 0;
  // Events run with `lock` held and post then takes lmu, so code holding lmu must not go on to
  // take `lock`.
  const LaneEvents::Post post = [&](std::string l) {
    std::lock_guard<std::mutex> g(lmu);
    lines.push_back(std::move(l));
    lcv.notify_one();
  };
  auto take = [&](TileKey& o, bool ask) {
    // The host's stop request is asked with no engine lock held.
    bool stop = false;
    std::exception_ptr e;
    // Lanes may call cancel at the same time. If it throws, that counts as a stop and the first
    // such error is kept for the caller.
    if (ask && cancel) {
      try {
        stop = cancel();
      } catch (...) {
        stop = true;
        e = std::current_exception();
      }
    }
    std::lock_guard<std::mutex> g(qmu);
    if (stop) {
      stopped = true;
      if (e && !stop_err) stop_err = e;
    }
    if (stopped || jobs.empty()) return false;
    o = jobs.front();
    jobs.pop_front();
    return true;
  };
  auto lane_body = [&](size_t li) {
    const TileLane& lane = lanes[li];
    TileKey o;
    while (take(o, true)) {
      try {
        work((long long)li, o);
      } catch (...) {
        if (!lane.may_fail) {
          std::lock_guard<std::mutex> g(lock);
          err = std::current_exception();
          return;
        }
        const std::string msg = what_of(std::current_exception());
        {
          // The tile goes back before the lane ends. Lanes that already found the queue empty are
          // gone, so it may be left for the calling thread.
          std::lock_guard<std::mutex> g(qmu);
          jobs.push_back(o);
        }
        std::lock_guard<std::mutex> g(lock);
        if (events.retired) events.retired(li, o, msg, post);
        return;
      }
      std::lock_guard<std::mutex> g(lock);
      ++done;
      if (events.done) events.done(li, o, done, post);
    }
  };

  std::vector<std::thread> threads;
  // Set before any thread starts, or the delivery loop could see 0 and leave early.
  running = lanes.size();
  for (size_t li = 0; li < lanes.size(); ++li) {
    try {
      threads.emplace_back([&, li] {
        try {
          lane_body(li);
        } catch (...) {
          std::lock_guard<std::mutex> g(lock);
          err = std::current_exception();
        }
        std::lock_guard<std::mutex> g(lmu);
        --running;
        lcv.notify_one();
      });
    } catch (...) {
      // No thread for this lane: the others (and the calling thread) take its share.
      std::lock_guard<std::mutex> g(lmu);
      --running;
    }
  }
  // Deliver lines while the lanes run; a failing progress callable loses its line only.
  for (;;) {
    std::unique_lock<std::mutex> g(lmu);
    lcv.wait(g, [&] { return !lines.empty() || running == 0; });
    // Lines still queued when the last lane ends are delivered before leaving.
    if (lines.empty() && running == 0) break;
    std::string l = std::move(lines.front());
    lines.pop_front();
    // Lanes can go on posting while a slow progress function runs.
    g.unlock();
    try {
      report(progress, l);
    } catch (...) {}
  }
  for (auto& t : threads) t.join();
  // Read without a lock, which the joins above allow. A lane's error outranks one thrown by
  // cancel, and that outranks a plain stop.
  if (err) std::rethrow_exception(err);
  if (stop_err) std::rethrow_exception(stop_err);
  if (stopped) throw Cancelled();
  // Reached with tiles left when lanes retired or none ran; cancel is not asked here, and an error
  // from work goes straight to the caller.
  TileKey o;
  while (take(o, false)) work(-1, o);
}

}  // namespace velmora
