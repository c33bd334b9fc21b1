/*
 * Opens the outside tile engines and shares a sweep's tiles between them and CPU threads. Engines
 * that fail to open become progress lines, and the rest go to run_tiles, which describes each
 * worker as a lane and passes the lanes to run_lanes. The lists lanes and engine_of share one
 * index, so both have to grow together.
 */
#include "photo/lumarch/dense/scheduler.hpp"

#include <algorithm>
#include <exception>

#include "base/pytext.hpp"

namespace velmora::lumarch {

namespace {

std::string strip(const std::string& s) {
  const char* ws = " \t\n\r\v\f";
  const size_t a = s.find_first_not_of(ws);
  if (a == std::string::npos) return "";
  const size_t b = s.find_last_not_of(ws);
  // Both ends are inclusive: for two blanks, "ab" and a blank, a = 2 and b = 3, giving length 2.
  return s.substr(a, b - a + 1);
}

std::string what_of(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return x.what();
  } catch (...) {
    // An exception of another type carries no readable text.
    return "";
  }
}

}  // namespace

std::vector<NamedEngine> open_engines(GpuProvider* gpu, const Progress& progress) {
  std::vector<NamedEngine> engines;
  if (!gpu) return engines;
  try {
    auto devices = gpu->available();
    for (auto& d : devices) {
      try {
        std::string name = strip(d->name());
        auto e = d->open();
        engines.emplace_back(std::move(name), std::move(e));
      } catch (...) {
        const std::string msg = what_of(std::current_exception());
        report(progress, "  GPU " + strip(d->name()) + ": khong dung duoc (" +
                             py_first_chars(msg, 60) + "), chuyen sang CPU");
      }
    }
  } catch (...) {
    // This also closes engines that had already opened.
    engines.clear();
  }
  return engines;
}

void run_tiles(const std::vector<TileKey>& tiles, std::vector<NamedEngine>& engines,
               long long workers, const TileFn& tile, const Progress& progress) {
  const long long ntile = (long long)tiles.size();
  // Beside engines, 6 workers give 5 CPU lanes, and 1 worker still gives 1.
  const long long ncpu = engines.empty() ? workers : std::max(1LL, workers - 1);
  std::vector<TileLane> lanes;
  std::vector<TileEngine*> engine_of;
  for (auto& e : engines) {
    lanes.push_back({e.first, true});
    // A borrowed pointer: engines keeps ownership and must stay unchanged during the run.
    engine_of.push_back(e.second.get());
  }
  for (long long i = 0; i < ncpu; ++i) {
    lanes.push_back({"CPU", false});
    engine_of.push_back(nullptr);
  }
  // Tiles done per lane name, in the order the names first finished one.
  std::vector<std::pair<std::string, long long>> per;
  LaneEvents ev;
  ev.done = [&](size_t lane, const TileKey&, long long done, const LaneEvents::Post& post) {
    // CPU lanes share one name and so one count. There is no lock here, so calls of this handler
    // must not overlap.
    const std::string& name = lanes[lane].name;
    auto it = std::find_if(per.begin(), per.end(), [&](auto& p) { return p.first == name; });
    if (it == per.end())
      per.emplace_back(name, 1);
    else
      ++it->second;
    // With 45 tiles the lines come at 20, 40 and 45.
    if (done % 20 == 0 || done == ntile)
      post("  DSM day o " + std::to_string(done) + "/" + std::to_string(ntile));
  };
  ev.retired = [&](size_t lane, const TileKey&, const std::string& what,
                   const LaneEvents::Post& post) {
    post("  GPU " + lanes[lane].name + " loi (" + py_first_chars(what, 60) +
         "), chuyen o nay sang CPU");
  };
  run_lanes(
      tiles, lanes,
      [&](long long lane, const TileKey& k) {
        // The key holds the column first, hence the swap. A negative lane has no engine.
        tile(k.second, k.first, lane >= 0 ? engine_of[(size_t)lane] : nullptr);
      },
      ev, progress);
  if (!engines.empty()) {
    std::string s = "  Phan chia o: ";
    for (size_t i = 0; i < per.size(); ++i)
      s += (i ? ", " : "") + per[i].first + " " + std::to_string(per[i].second);
    report(progress, s);
  }
}

}  // namespace velmora::lumarch
