/*
 * Serves decoded, undistorted photographs to several threads from a byte-budgeted store. A request
 * is looked up in the store, then in `coming_`, the futures of decodes under way; failing both,
 * the caller claims it there, decodes outside `mu_` and settles it through `deliver` or `fail`.
 * `get`, `prefetch` and `ahead` share this path and differ in which thread decodes. After `plan`,
 * the rank from `next_use` decides what is evicted and what is worth decoding early, and
 * `begin_use` and `end_use` keep that rank current.
 */
#include "photo/lumarch/image_cache.hpp"

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <climits>

#include "base/errors.hpp"
#include "base/pool.hpp"
#include "base/remap8.hpp"
#include "photo/brasken/mosaic/prepared.hpp"
#include "photo/lumarch/images.hpp"

namespace velmora::lumarch {

// With cam_z 50, zg 0 and f 1000 a full-size pixel covers 0.05, so a res of 0.25 gives ratio 5 and
// the answer 4. The floor on the height keeps the pixel size positive for a camera at or below zg.
int reduction(double res, double cam_z, double zg, double f) {
  double h = cam_z - zg;
  if (h < 1.0) h = 1.0;
  const double gsd = h / f;
  const double ratio = res / std::max(gsd, 1e-6);
  if (ratio < 2) return 1;
  if (ratio < 4) return 2;
  if (ratio < 8) return 4;
  return 8;
}

cv::Mat decode_reduced(const std::string& path, int k) {
  const int flag = k == 2   ? cv::IMREAD_REDUCED_COLOR_2
                   : k == 4 ? cv::IMREAD_REDUCED_COLOR_4
                   : k == 8 ? cv::IMREAD_REDUCED_COLOR_8
                            : cv::IMREAD_COLOR;
  return cv::imread(path, flag);
}

cv::Mat dewarp(const cv::Mat& img, const cv::Mat& map1, const cv::Mat& map2) {
  cv::Mat out;
  remap_linear(img, out, map1, map2, true);
  return out;
}

namespace {

// An unreadable photograph weighs nothing; its empty result is stored like any other, and the file
// is not tried again while it stays.
long long weight_of(const Decoded& d) {
  return d.img.empty() ? 0 : (long long)(d.img.total() * d.img.elemSize());
}

}  // namespace

ImageCache::ImageCache(PhotoSet photos, double res, long long budget, int prefetch_workers)
    : photos_(std::move(photos)),
      res_(res),
      workers_(std::max(1, prefetch_workers)),
      store_(budget) {}

std::optional<brasken::MetaRecord> ImageCache::meta(int i) {
  {
    std::lock_guard<std::mutex> lk(meta_mu_);
    auto it = metas_.find(i);
    if (it != metas_.end()) return it->second;
  }
  if (i < 0 || (size_t)i >= photos_.paths.size()) throw IndexError("list index out of range");
  // The metadata reader fails for a file it cannot open, where the decoder merely gives
  // nothing: such a photograph has no metadata and decodes to none.
  std::optional<brasken::MetaRecord> m;
  try {
    m = brasken::read_meta(photos_.meta, photos_.paths[(size_t)i]);
  } catch (const OSError&) {
    m.reset();
  }
  // The file is read with the lock released, so two threads may read the same record; `emplace`
  // keeps the first and both return it. An error other than OSError leaves no entry.
  std::lock_guard<std::mutex> lk(meta_mu_);
  return metas_.emplace(i, std::move(m)).first->second;
}

Decoded ImageCache::decode(int i) {
  // Comes first because `meta` rejects an index out of range before the vectors below are indexed.
  const std::optional<brasken::MetaRecord> m = meta(i);
  const size_t u = (size_t)i;
  Decoded d;
  decoded_.fetch_add(1, std::memory_order_relaxed);
  d.k = reduction(res_, photos_.cam_z[u], photos_.zg, photos_.f[u]);
  cv::Mat img = decode_reduced(photos_.paths[u], d.k);
  if (img.empty()) return d;
  if (m && m->dewarp) {
    if (img.cols <= 0 || img.rows <= 0) throw ValueError("decoded size must be positive");
    auto maps = brasken::undist_maps(*m->dewarp, m->w, m->h, img.cols, img.rows);
    d.img = dewarp(img, maps->map1, maps->map2);
    return d;
  }
  if (photos_.k && ((*photos_.k)[0] != 0.0 || (*photos_.k)[1] != 0.0)) {
    const auto& fw = photos_.full_width;
    d.img = radial_undistort(
        img, photos_.cx[u], photos_.cy[u], photos_.f[u], (*photos_.k)[0], (*photos_.k)[1],
        [&fw, u] { return fw(u); }, undistort_cache());
    return d;
  }
  d.img = img;
  return d;
}

ImageCache::~ImageCache() {
  if (!ahead_) return;
  // Running jobs must end while all members exist: a finishing decode calls `put`, which reads
  // plan fields declared after `ahead_` and hence destroyed before it.
  ahead_->drop_pending();
  ahead_->join();
}

// Lookup and registration share one lock, so two callers cannot claim the same photograph. The
// caller must pass each returned pair to `deliver` or `fail`, since only these remove it from
// `coming_`.
std::vector<std::pair<int, std::shared_ptr<std::promise<Decoded>>>> ImageCache::claim(
    const std::vector<int>& ids) {
  std::vector<std::pair<int, std::shared_ptr<std::promise<Decoded>>>> out;
  std::lock_guard<std::mutex> lk(mu_);
  for (int i : store_.refresh(ids)) {
    if (coming_.count(i)) continue;
    bool dup = false;
    for (const auto& [j, _] : out) dup = dup || j == i;
    if (dup) continue;
    auto p = std::make_shared<std::promise<Decoded>>();
    coming_.emplace(i, p->get_future().share());
    out.emplace_back(i, std::move(p));
  }
  return out;
}

void ImageCache::deliver(int i, std::promise<Decoded>& p, const Decoded& d, bool keep) {
  const long long w = weight_of(d);
  std::vector<Decoded> dropped;
  {
    std::lock_guard<std::mutex> lk(mu_);
    // Storing and leaving `coming_` under one lock gives no other thread a moment to find the
    // photograph in neither place and decode it again.
    if (keep) dropped = put(i, d, w);
    coming_.erase(i);
  }
  p.set_value(d);
  // The dropped images are released here, outside the lock.
}

void ImageCache::fail(int i, std::promise<Decoded>& p, std::exception_ptr e) {
  {
    std::lock_guard<std::mutex> lk(mu_);
    // The entry goes before the waiters wake: one in `get` that catches Dropped looks again, and
    // would otherwise find the same failed future.
    coming_.erase(i);
  }
  p.set_exception(e);
}

namespace {

// A background decode dropped before it started: its waiters decode the photograph
// themselves.
struct Dropped {};

}  // namespace

std::vector<Decoded> ImageCache::put(int i, const Decoded& d, long long w) {
  if (uses_of_.empty()) return store_.put(i, d, w);
  return store_.put_ranked(i, d, w, [this](int key) { return next_use(key); });
}

// The position outweighs the index: with 6 photographs, photograph 5 at position 2 ranks 2 * 7 + 5
// = 19, before photograph 0 at position 3 with 21. Ended positions are passed for good by
// advancing `first_open_`; uses already made in an open position are skipped on each scan.
long long ImageCache::next_use(int i) {
  if (i < 0 || (size_t)i >= uses_of_.size()) return LLONG_MAX;
  const std::vector<size_t>& at = uses_of_[(size_t)i];
  size_t& j = first_open_[(size_t)i];
  while (j < at.size() && ended_[at[j]]) ++j;
  for (size_t t = j; t < at.size(); ++t) {
    if (ended_[at[t]] || used_.count({at[t], i})) continue;
    return (long long)at[t] * (long long)(uses_of_.size() + 1) + i;
  }
  return LLONG_MAX;
}

// Positions are appended in ascending order, once per tile: {{0, 1}, {1, 1}} gives photograph 1
// the positions 0 and 1. With any photographs present, eviction goes by rank from here on, even if
// `uses` is empty.
void ImageCache::plan(const std::vector<std::vector<int>>& uses) {
  std::lock_guard<std::mutex> lk(mu_);
  uses_of_.assign(photos_.paths.size(), {});
  for (size_t k = 0; k < uses.size(); ++k)
    for (int i : uses[k])
      if (i >= 0 && (size_t)i < uses_of_.size() &&
          (uses_of_[(size_t)i].empty() || uses_of_[(size_t)i].back() != k))
        uses_of_[(size_t)i].push_back(k);
  first_open_.assign(uses_of_.size(), 0);
  ended_.assign(uses.size(), 0);
  used_.clear();
  working_.clear();
}

void ImageCache::begin_use(size_t k) {
  std::lock_guard<std::mutex> lk(mu_);
  working_[std::this_thread::get_id()] = k;
}

// Must run on the thread that called `begin_use`, whose entry it removes. The used pairs of
// position k can go because `next_use` now skips it by its ended flag.
void ImageCache::end_use(size_t k) {
  std::lock_guard<std::mutex> lk(mu_);
  working_.erase(std::this_thread::get_id());
  if (k < ended_.size()) ended_[k] = 1;
  used_.erase(used_.lower_bound({k, INT_MIN}), used_.lower_bound({k + 1, INT_MIN}));
}

Decoded ImageCache::get(int i) {
  for (;;) {
    std::shared_future<Decoded> wait;
    std::promise<Decoded> mine;
    {
      std::lock_guard<std::mutex> lk(mu_);
      if (!uses_of_.empty()) {
        auto at = working_.find(std::this_thread::get_id());
        // Marked before the lookup, so that a later put ranks the photograph by its next use after
        // this one.
        if (at != working_.end()) used_.emplace(at->second, i);
      }
      // The copied cv::Mat shares its pixels with the store: callers must not write into them, and
      // eviction leaves the copy valid.
      if (const Decoded* v = store_.touch(i)) return *v;
      auto it = coming_.find(i);
      if (it != coming_.end())
        wait = it->second;
      else
        coming_.emplace(i, mine.get_future().share());
    }
    if (wait.valid()) {
      try {
        return wait.get();
      } catch (const Dropped&) {
        continue;
      }
    }
    Decoded d;
    try {
      d = decode(i);
    } catch (...) {
      fail(i, mine, std::current_exception());
      throw;
    }
    deliver(i, mine, d);
    return d;
  }
}

void ImageCache::prefetch(const std::vector<int>& ids) {
  {
    // One photograph to decode is left to `get`, as before.
    std::lock_guard<std::mutex> lk(mu_);
    size_t missing = 0;
    for (int i : ids)
      if (!store_.contains(i) && !coming_.count(i)) ++missing;
    if (missing < 2) {
      store_.refresh(ids);
      return;
    }
  }
  auto need = claim(within_budget(ids));
  if (need.empty()) return;
  std::exception_ptr failed;
  try {
    for (const auto& [i, _] : need) meta(i);
  } catch (...) {
    failed = std::current_exception();
  }
  // Decoded side by side; stored in the order asked, those before a failure kept (the
  // ones after it are handed to their waiters without being stored).
  std::vector<std::optional<Decoded>> got(need.size());
  if (!failed) try {
      parallel_for(need.size(), std::min<int>(workers_, (int)need.size()),
                   [&](size_t t) { got[t] = decode(need[t].first); });
    } catch (...) {
      failed = std::current_exception();
    }
  bool keep = true;
  // Runs over every claim even after a failure, so that none stays in `coming_`. If the metadata
  // failed, nothing was decoded and all waiters receive that error.
  for (size_t t = 0; t < need.size(); ++t) {
    auto& [i, p] = need[t];
    if (!got[t]) {
      keep = false;
      fail(i, *p, failed ? failed : std::make_exception_ptr(RuntimeError("decode not run")));
      continue;
    }
    deliver(i, *p, *got[t], keep);
  }
  if (failed) std::rethrow_exception(failed);
}

void ImageCache::ahead(const std::vector<int>& ids) {
  // One claimed photograph; one dropped unstarted hands its waiters over to themselves.
  struct Job {
    Job(ImageCache* c_, int i_, std::shared_ptr<std::promise<Decoded>> p_)
        : c(c_), i(i_), p(std::move(p_)) {}
    Job(const Job&) = delete;
    Job& operator=(const Job&) = delete;
    ImageCache* c;
    int i;
    std::shared_ptr<std::promise<Decoded>> p;
    bool settled = false;
    ~Job() {
      if (!settled) c->fail(i, *p, std::make_exception_ptr(Dropped{}));
    }
  };
  auto need = claim(within_budget(ids));
  if (need.empty()) return;
  // Taken with `mu_` released. The order is `ahead_mu_` before `mu_`, because a job destroyed
  // under this lock takes `mu_` in `fail`.
  std::lock_guard<std::mutex> lk(ahead_mu_);
  if (!ahead_) ahead_ = std::make_unique<ThreadPool>(workers_);
  for (auto& [i, p] : need) {
    auto job = std::make_shared<Job>(this, i, p);
    // A failure reaches whoever waits for the photograph; with nobody waiting it is
    // dropped, and the tile that wants the photograph decodes it again and meets it.
    ahead_->submit([job] {
      // Set before decoding, so that the destructor does not settle the promise a second time.
      job->settled = true;
      try {
        job->c->deliver(job->i, *job->p, job->c->decode(job->i));
      } catch (...) {
        job->c->fail(job->i, *job->p, std::current_exception());
      }
    });
  }
}

std::vector<int> ImageCache::within_budget(const std::vector<int>& ids) {
  std::lock_guard<std::mutex> lk(mu_);
  if (uses_of_.empty()) return ids;
  // A photograph decoded ahead is worth it only if the store would keep it: the stored
  // ones wanted before it, those decoded ahead before it (at the stored ones' mean size)
  // and itself fit the budget.
  std::vector<std::pair<long long, long long>> held;  // (next use, bytes)
  long long total = 0;
  store_.each([&](int key, const Decoded& d) {
    held.emplace_back(next_use(key), weight_of(d));
    total += held.back().second;
  });
  const long long mean = held.empty() ? 0 : total / (long long)held.size();
  std::vector<int> out;
  long long queued = 0;
  for (int i : ids) {
    if (store_.contains(i) || coming_.count(i)) {
      out.push_back(i);
      continue;
    }
    const long long r = next_use(i);
    long long before = queued + mean;
    for (const auto& [u, b] : held)
      if (u < r) before += b;
    // With a budget of three equal images and three stored ones wanted sooner, `before` is four
    // images and the photograph is skipped. Once those three are not wanted again they no longer
    // count, and it passes. An empty store has mean 0 and so holds nothing back on size.
    if (before > store_.budget()) continue;
    queued += mean;
    out.push_back(i);
  }
  return out;
}

void ImageCache::stop_ahead() {
  std::lock_guard<std::mutex> lk(ahead_mu_);
  if (!ahead_) return;
  ahead_->drop_pending();
}

std::vector<std::pair<int, Decoded>> ImageCache::stored() const {
  std::vector<std::pair<int, Decoded>> out;
  std::lock_guard<std::mutex> lk(mu_);
  store_.each([&](int k, const Decoded& v) { out.emplace_back(k, v); });
  return out;
}

}  // namespace velmora::lumarch
