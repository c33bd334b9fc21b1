#include "photo/lumarch/dense/scheduler.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <map>
#include <mutex>
#include <thread>

namespace velmora::lumarch {

namespace {

std::string strip(const std::string& s) {
  const char* ws = " \t\n\r\v\f";
  const size_t a = s.find_first_not_of(ws);
  if (a == std::string::npos) return "";
  const size_t b = s.find_last_not_of(ws);
  return s.substr(a, b - a + 1);
}

std::string what_of(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return x.what();
  } catch (...) {
    return "";
  }
}

}  // namespace

std::string first_chars(const std::string& s, size_t n) {
  size_t i = 0, count = 0;
  while (i < s.size() && count < n) {
    const unsigned char c = (unsigned char)s[i];
    size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
    i = std::min(s.size(), i + len);
    ++count;
  }
  return s.substr(0, i);
}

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
                             first_chars(msg, 60) + "), chuyen sang CPU");
      }
    }
  } catch (...) {
    engines.clear();
  }
  return engines;
}

void run_tiles(const std::vector<std::pair<long long, long long>>& origins,
               std::vector<NamedEngine>& engines, long long workers, const TileFn& tile,
               const Progress& progress) {
  std::mutex qmu;  // the queue
  std::deque<std::pair<long long, long long>> jobs(origins.begin(), origins.end());
  const long long ntile = (long long)origins.size();

  std::mutex lock;  // counters and error slot
  long long done = 0;
  std::exception_ptr err;
  std::vector<std::pair<std::string, long long>> per;

  // Lines from the workers, delivered in order by the calling thread.
  std::mutex lmu;
  std::condition_variable lcv;
  std::deque<std::string> lines;
  size_t running = 0;
  auto say = [&](std::string l) {
    std::lock_guard<std::mutex> g(lmu);
    lines.push_back(std::move(l));
    lcv.notify_one();
  };
  auto take = [&](std::pair<long long, long long>& o) {
    std::lock_guard<std::mutex> g(qmu);
    if (jobs.empty()) return false;
    o = jobs.front();
    jobs.pop_front();
    return true;
  };
  auto worker = [&](const std::string& name, TileEngine* engine) {
    std::pair<long long, long long> o;
    while (take(o)) {
      try {
        tile(o.first, o.second, engine);
      } catch (...) {
        if (!engine) {
          std::lock_guard<std::mutex> g(lock);
          err = std::current_exception();
          return;
        }
        const std::string msg = what_of(std::current_exception());
        {
          std::lock_guard<std::mutex> g(qmu);
          jobs.push_back(o);
        }
        say("  GPU " + name + " loi (" + first_chars(msg, 60) + "), chuyen o nay sang CPU");
        return;
      }
      std::lock_guard<std::mutex> g(lock);
      ++done;
      auto it = std::find_if(per.begin(), per.end(), [&](auto& p) { return p.first == name; });
      if (it == per.end())
        per.emplace_back(name, 1);
      else
        ++it->second;
      if (done % 20 == 0 || done == ntile)
        say("  DSM day o " + std::to_string(done) + "/" + std::to_string(ntile));
    }
  };

  const long long ncpu = engines.empty() ? workers : std::max(1LL, workers - 1);
  std::vector<std::pair<std::string, TileEngine*>> specs;
  for (auto& e : engines) specs.emplace_back(e.first, e.second.get());
  for (long long i = 0; i < ncpu; ++i) specs.emplace_back("CPU", nullptr);
  std::vector<std::thread> threads;
  running = specs.size();
  for (auto& sp : specs)
    threads.emplace_back([&, sp] {
      worker(sp.first, sp.second);
      std::lock_guard<std::mutex> g(lmu);
      --running;
      lcv.notify_one();
    });
  // Deliver lines while the workers run; a failing progress callable loses its line only.
  for (;;) {
    std::unique_lock<std::mutex> g(lmu);
    lcv.wait(g, [&] { return !lines.empty() || running == 0; });
    if (lines.empty() && running == 0) break;
    std::string l = std::move(lines.front());
    lines.pop_front();
    g.unlock();
    try {
      report(progress, l);
    } catch (...) {}
  }
  for (auto& t : threads) t.join();
  if (err) std::rethrow_exception(err);
  std::pair<long long, long long> o;
  while (take(o)) tile(o.first, o.second, nullptr);
  if (!engines.empty()) {
    std::string s = "  Phan chia o: ";
    for (size_t i = 0; i < per.size(); ++i)
      s += (i ? ", " : "") + per[i].first + " " + std::to_string(per[i].second);
    report(progress, s);
  }
}

}  // namespace velmora::lumarch
