#include "base/tiles.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <map>
#include <condition_variable>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "base/errors.hpp"

using namespace velmora;
using namespace std::chrono_literals;

namespace {

std::vector<TileKey> keys(std::initializer_list<TileKey> k) { return k; }

}  // namespace

TEST(TileGrid, BoxesClipTheCoreAndPadTheWindow) {
  const TileGrid g{250, 130, 100, 8};
  const TileBox inner = g.box(100, 0);
  EXPECT_EQ(std::vector<long long>({inner.h0, inner.w0, inner.txp, inner.typ, inner.h, inner.w}),
            std::vector<long long>({100, 100, 92, -8, 116, 116}));
  const TileBox corner = g.box(200, 100);
  EXPECT_EQ(std::vector<long long>({corner.h0, corner.w0, corner.txp, corner.typ, corner.h,
                                    corner.w}),
            std::vector<long long>({30, 50, 192, 92, 46, 66}));
  EXPECT_EQ(g.cols(), 3);
  EXPECT_EQ(g.rows(), 2);
  EXPECT_EQ(g.count(), 6);
}

TEST(TileGrid, Orders) {
  // 3 tiles across, 2 down (wider than high) and its transpose.
  const TileGrid wide{250, 130, 100, 0}, high{130, 250, 100, 0};
  EXPECT_EQ(wide.raster_order(),
            keys({{0, 0}, {100, 0}, {200, 0}, {0, 100}, {100, 100}, {200, 100}}));
  EXPECT_EQ(wide.serpentine(Strips::Rows),
            keys({{0, 0}, {100, 0}, {200, 0}, {200, 100}, {100, 100}, {0, 100}}));
  EXPECT_EQ(wide.serpentine(Strips::Columns),
            keys({{0, 0}, {0, 100}, {100, 100}, {100, 0}, {200, 0}, {200, 100}}));
  EXPECT_EQ(wide.serpentine(Strips::AlongShorterSide), wide.serpentine(Strips::Columns));
  EXPECT_EQ(high.serpentine(Strips::AlongShorterSide), high.serpentine(Strips::Rows));
  EXPECT_EQ(high.serpentine(Strips::Rows), keys({{0, 0}, {100, 0}, {100, 100}, {0, 100}, {0, 200},
                                                 {100, 200}}));
  // A square raster walks rows.
  const TileGrid sq{200, 200, 100, 0};
  EXPECT_EQ(sq.serpentine(Strips::AlongShorterSide), sq.serpentine(Strips::Rows));
  // Every order holds every tile once, also for a raster of one tile or none.
  for (const TileGrid& g : {TileGrid{1000, 700, 128, 0}, TileGrid{5, 5, 10, 0}, TileGrid{0, 9, 4, 0}}) {
    const auto r = g.raster_order();
    EXPECT_EQ((long long)r.size(), g.count());
    for (Strips s : {Strips::Rows, Strips::Columns, Strips::AlongShorterSide}) {
      auto o = g.serpentine(s);
      EXPECT_EQ(std::set<TileKey>(o.begin(), o.end()), std::set<TileKey>(r.begin(), r.end()));
      EXPECT_EQ(o.size(), r.size());
    }
  }
  EXPECT_THROW(TileGrid({10, 10, 0, 0}).serpentine(), ValueError);
}

TEST(TileWorkers, MemoryBoundsThePool) {
  struct Case {
    double per_tile, free_bytes, reserved;
    long long max_workers, ntiles, want;
  };
  const double nan = std::nan("");
  const Case cases[] = {
      {100, 1000, 0, 8, 50, 6},       // 0.6 * 1000 / 100
      {100, 1000, 150, 8, 50, 4},     // the reserve comes off first
      {100, 1000, 0, 3, 50, 3},       // at most max_workers
      {100, 1000, 0, 8, 2, 2},        // at most the tiles
      {100, 100, 500, 8, 50, 1},      // no room: still one
      {100, nan, 0, 8, 50, 1},        // unknown figures
      {1, 1e300, 0, 8, 50, 8},        // room past the integers
      {100, 1000, 0, 8, 0, 1},        // no tiles
  };
  for (const Case& c : cases)
    EXPECT_EQ(tile_workers(c.per_tile, c.free_bytes, c.reserved, c.max_workers, c.ntiles), c.want)
        << c.per_tile << " " << c.free_bytes << " " << c.reserved;
}

namespace {

// A renderer whose early tiles take longest, recording what runs at once.
struct Probe {
  std::mutex mu;
  long long in_flight = 0, max_in_flight = 0, rendered = 0;
  std::vector<TileKey> written;
  std::set<TileKey> started;

  std::function<int(const TileKey&, TileStop)> render(size_t n, long long fail_at = -1) {
    return [this, n, fail_at](const TileKey& k, TileStop) {
      {
        std::lock_guard<std::mutex> g(mu);
        started.insert(k);
        max_in_flight = std::max(max_in_flight, ++in_flight);
      }
      if (k.first == fail_at) throw ValueError("tile failed");
      std::this_thread::sleep_for(std::chrono::microseconds(50 * (n - (size_t)k.first)));
      std::lock_guard<std::mutex> g(mu);
      ++rendered;
      return (int)k.first * 10;
    };
  }
  std::function<void(const TileKey&, int&&)> write() {
    return [this](const TileKey& k, int&& v) {
      EXPECT_EQ(v, (int)k.first * 10);
      std::lock_guard<std::mutex> g(mu);
      --in_flight;  // pending until written
      written.push_back(k);
    };
  }
};

std::vector<TileKey> line_of(size_t n) {
  std::vector<TileKey> t;
  for (size_t i = 0; i < n; ++i) t.emplace_back((long long)i, 0);
  return t;
}

}  // namespace

TEST(RunInOrder, WritesInOrderWithBoundedTilesPending) {
  for (long long workers : {1, 3}) {
    Probe p;
    InOrderOptions opt;
    opt.workers = workers;
    const auto tiles = line_of(40);
    run_in_order<int>(tiles, opt, p.render(40), p.write());
    EXPECT_EQ(p.written, tiles);
    // At most `workers` tiles handed out and not yet written.
    EXPECT_LE(p.max_in_flight, workers);
  }
}

TEST(RunInOrder, HeldTilesLetThreadsGoOnPastASlowTile) {
  // Tile 0 is slow. Without held tiles the other threads wait for it once `workers` tiles
  // are pending; with them they render on, and still at most `workers` render at once.
  for (long long held : {0, 3}) {
    std::mutex mu;
    std::condition_variable cv;
    bool release = false;
    long long rendering = 0, max_rendering = 0, done_before_release = 0;
    InOrderOptions opt;
    opt.workers = 2;
    opt.held = held;
    auto render = [&](const TileKey& k, TileStop) {
      std::unique_lock<std::mutex> g(mu);
      max_rendering = std::max(max_rendering, ++rendering);
      if (k.first == 0) {
        cv.wait_for(g, std::chrono::milliseconds(300), [&] { return done_before_release >= 4; });
        release = true;
      } else if (!release) {
        ++done_before_release;
        cv.notify_all();
      }
      --rendering;
      return (int)k.first;
    };
    std::vector<long long> written;
    auto write = [&](const TileKey& k, int&& v) {
      EXPECT_EQ(v, (int)k.first);
      written.push_back(k.first);
    };
    run_in_order<int>(line_of(12), opt, render, write);
    EXPECT_EQ(written, (std::vector<long long>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}));
    EXPECT_LE(max_rendering, 2);
    // Tiles 1 .. workers + held - 1 render while tile 0 is under way.
    EXPECT_EQ(done_before_release, held == 0 ? 1 : 4);
  }
}

TEST(RunInOrder, ErrorsAndStopsLeaveAtOnce) {
  // A render error: raised with its type; no tile after the failing one's window starts.
  {
    Probe p;
    InOrderOptions opt;
    opt.workers = 2;
    int aborts = 0;
    opt.on_abort = [&] { ++aborts; };
    EXPECT_THROW(run_in_order<int>(line_of(30), opt, p.render(30, 5), p.write()), ValueError);
    EXPECT_EQ(aborts, 1);
    EXPECT_EQ(p.written.size(), 5u);
    EXPECT_LE(p.started.size(), 7u);  // tiles 0..6 at most were handed out
  }
  // A stop request between tiles: Cancelled, the render sees the stop flag.
  {
    Probe p;
    InOrderOptions opt;
    opt.workers = 2;
    int asked = 0;
    opt.cancel = [&] { return ++asked > 6; };
    EXPECT_THROW(run_in_order<int>(line_of(30), opt, p.render(30), p.write()), Cancelled);
    EXPECT_EQ(p.written.size(), 5u);  // six handed out, one still pending
  }
  // Once every tile is handed out, the stop is asked before each write unless told not to.
  for (bool drain_check : {true, false}) {
    Probe p;
    InOrderOptions opt;
    opt.workers = 4;
    opt.cancel_while_draining = drain_check;
    int asked = 0;
    opt.cancel = [&] { return ++asked > 10; };
    if (drain_check) {
      EXPECT_THROW(run_in_order<int>(line_of(10), opt, p.render(10), p.write()), Cancelled);
      EXPECT_EQ(p.written.size(), 7u);
    } else {
      run_in_order<int>(line_of(10), opt, p.render(10), p.write());
      EXPECT_EQ(p.written.size(), 10u);
    }
  }
  // A write error is raised as it is.
  {
    InOrderOptions opt;
    opt.workers = 3;
    auto render = [](const TileKey& k, TileStop) { return (int)k.first; };
    auto write = [](const TileKey& k, int&&) {
      if (k.first == 4) throw OSError(28, "disk full");
    };
    EXPECT_THROW(run_in_order<int>(line_of(20), opt, render, write), OSError);
  }
}

TEST(RunInOrder, CheckpointsEveryIntervalWithNothingPending) {
  // A clock that moves one second per reading.
  double now = 0;
  InOrderOptions opt;
  opt.workers = 3;
  opt.clock = [&] { return now += 1.0; };
  opt.checkpoint_every_s = 4.5;
  std::vector<size_t> at;  // tiles written at each checkpoint
  size_t written = 0;
  opt.checkpoint = [&] { at.push_back(written); };
  auto render = [&](const TileKey& k, TileStop) { return (int)k.first; };
  auto write = [&](const TileKey&, int&&) { ++written; };
  const auto tiles = line_of(12);
  run_in_order<int>(tiles, opt, render, write);
  EXPECT_EQ(written, 12u);
  // Readings: 1 at the start; then one per tile handed out, and one after each
  // checkpoint: the first comes at the 5th tile (6 - 1 > 4.5), the next 5 tiles later.
  EXPECT_EQ(at, (std::vector<size_t>{5, 10}));
}

TEST(RunLanes, EveryTileOnceWithLinesOnTheCallingThread) {
  std::vector<TileLane> lanes(3, TileLane{"CPU", false});
  std::mutex mu;
  std::multiset<TileKey> seen;
  const auto me = std::this_thread::get_id();
  std::vector<std::string> lines;
  bool off_thread = false;
  LaneEvents ev;
  ev.done = [](size_t, const TileKey&, long long done, const LaneEvents::Post& post) {
    if (done % 20 == 0) post("o " + std::to_string(done));
  };
  run_lanes(
      line_of(45), lanes,
      [&](long long lane, const TileKey& k) {
        EXPECT_GE(lane, 0);
        std::lock_guard<std::mutex> g(mu);
        seen.insert(k);
      },
      ev,
      [&](const std::string& l) {
        off_thread |= std::this_thread::get_id() != me;
        lines.push_back(l);
      });
  EXPECT_EQ(seen.size(), 45u);
  EXPECT_EQ(std::set<TileKey>(seen.begin(), seen.end()).size(), 45u);
  EXPECT_EQ(lines, (std::vector<std::string>{"o 20", "o 40"}));
  EXPECT_FALSE(off_thread);

  // No lanes: the calling thread does every tile, uncounted.
  long long calls = 0;
  run_lanes(line_of(4), {}, [&](long long lane, const TileKey&) { calls += lane == -1; }, ev, {});
  EXPECT_EQ(calls, 4);
}

TEST(RunLanes, FailingLanesRetireAndOthersFailTheRun) {
  // A lane that may fail gives its tile back; the tile is done elsewhere.
  {
    std::vector<TileLane> lanes{{"GFX", true}, {"CPU", false}};
    std::mutex mu;
    std::map<TileKey, int> by;  // tile -> lane that did it (-1: calling thread)
    std::atomic<bool> failed{false};
    std::vector<std::string> lines;
    LaneEvents ev;
    ev.retired = [&](size_t lane, const TileKey&, const std::string& what,
                     const LaneEvents::Post& post) { post(lanes[lane].name + " " + what); };
    run_lanes(
        line_of(6), lanes,
        [&](long long lane, const TileKey& k) {
          if (lane == 0) {
            failed = true;
            throw std::runtime_error("no device");
          }
          // The CPU lane holds its first tile until the engine has failed one.
          for (int i = 0; i < 5000 && !failed; ++i) std::this_thread::sleep_for(1ms);
          std::lock_guard<std::mutex> g(mu);
          EXPECT_FALSE(by.count(k));
          by[k] = (int)lane;
        },
        ev, [&](const std::string& l) { lines.push_back(l); });
    EXPECT_EQ(by.size(), 6u);
    EXPECT_EQ(lines, (std::vector<std::string>{"GFX no device"}));
  }
  // An error of a lane that may not fail: raised after the other lanes empty the queue.
  {
    std::vector<TileLane> lanes(4, TileLane{"CPU", false});
    std::atomic<int> calls{0}, fails{0};
    auto work = [&](long long, const TileKey&) {
      ++calls;
      if (fails.fetch_add(1) < 2) throw ValueError("tile failed");
    };
    EXPECT_THROW(run_lanes(line_of(30), lanes, work, {}, {}), ValueError);
    EXPECT_EQ(calls.load(), 30);
  }
  // A stop request: no lane takes another tile; Cancelled after the joins.
  {
    std::vector<TileLane> lanes(2, TileLane{"CPU", false});
    std::atomic<int> calls{0}, asked{0};
    EXPECT_THROW(run_lanes(
                     line_of(30), lanes, [&](long long, const TileKey&) { ++calls; }, {}, {},
                     [&] { return ++asked > 5; }),
                 Cancelled);
    EXPECT_LE(calls.load(), 5);
  }
}
