/*
 * Keeps prepared photographs within a byte budget and lets tile threads share the work of
 * preparing them. Requests go through claim, which answers with a stored photograph, a future for
 * one in preparation, or a promise that the caller must settle through deliver or fail, or the key
 * would stay in coming_. get prepares on the calling thread, prefetch on a pool it waits for, and
 * ahead on a background pool that lives as long as the cache. order_ runs from least to most
 * recently used, index_ points into it and bytes_ is its total, so the three change together under
 * mu_.
 */
#include "photo/brasken/mosaic/prepared_cache.hpp"

#include <algorithm>
#include <climits>
#include <future>
#include <string>

#include "base/errors.hpp"
#include "base/mat_meter.hpp"
#include "base/pool.hpp"

namespace velmora::brasken {

PreparedCache::PreparedCache(std::vector<MetaRecord> metas, double res, bool want_rr,
                             long long budget, PrepareOptions opts)
    : metas_(std::move(metas)), res_(res), want_rr_(want_rr), budget_(budget), opts_(opts) {}

PreparedCache::PreparedCache(PrepareFn prepare, long long budget)
    : budget_(budget), prepare_(std::move(prepare)) {}

PreparedPtr PreparedCache::prepare(long long i) {
  {
    std::lock_guard<std::mutex> lk(mu_);
    ++prepared_;
    max_running_ = std::max(max_running_, ++running_);
  }
  struct Done {
    PreparedCache* c;
    // Runs on a throw as well, so running_ returns to its old value whichever way prepare ends.
    ~Done() {
      std::lock_guard<std::mutex> lk(c->mu_);
      --c->running_;
    }
  } done{this};
  // The cache's own memory (its budget): never charged to the tile that asked for it.
  MatMeter own;
  std::optional<PreparedImage> r;
  if (prepare_) {
    r = prepare_(i);
  } else {
    // Only this branch checks the index; a PrepareFn given by the caller has to check its own.
    if (i < 0 || i >= (long long)metas_.size()) throw IndexError("list index out of range");
    r = prepare_image(opts_, metas_[(size_t)i], res_, want_rr_);
  }
  // Null is stored like any other result and costs 0 bytes, so a photograph that cannot be decoded
  // is not tried again while its entry lasts.
  if (!r) return nullptr;
  return std::make_shared<const PreparedImage>(std::move(*r));
}

void PreparedCache::put(long long i, PreparedPtr pr) {
  std::lock_guard<std::mutex> lk(mu_);
  if (index_.count(i)) return;
  // Must come before the move on the next line, which leaves pr empty.
  bytes_ += size_of(pr);
  order_.emplace_back(i, std::move(pr));
  index_[i] = std::prev(order_.end());
  while (bytes_ > budget_ && order_.size() > 2) {
    auto victim = order_.begin();
    // next_use_ runs with mu_ held, so it must not call back into the cache. If the older entries
    // are next used at 5, 9 and 9, the second goes: only a strictly larger value replaces the
    // victim.
    if (next_use_) {
      long long far = next_use_(victim->first);
      // The entry just stored is kept, as least-recently-used order keeps it.
      const auto newest = std::prev(order_.end());
      for (auto it = std::next(order_.begin()); it != newest && far != LLONG_MAX; ++it) {
        const long long u = next_use_(it->first);
        if (u > far) far = u, victim = it;
      }
    }
    bytes_ -= size_of(victim->second);
    index_.erase(victim->first);
    order_.erase(victim);
  }
}

PreparedCache::Claim PreparedCache::claim(long long i) {
  Claim c;
  std::lock_guard<std::mutex> lk(mu_);
  auto it = index_.find(i);
  if (it != index_.end()) {
    // Splicing moves the list node without invalidating its iterator, so index_ needs no update.
    order_.splice(order_.end(), order_, it->second);
    c.hit = true;
    c.stored = it->second->second;
    return c;
  }
  auto w = coming_.find(i);
  if (w != coming_.end()) {
    c.wait = w->second;
    return c;
  }
  c.mine = std::make_shared<std::promise<PreparedPtr>>();
  // Registered under the same lock as the two lookups, so the next thread to ask for i finds the
  // future and waits.
  coming_.emplace(i, c.mine->get_future().share());
  return c;
}

void PreparedCache::deliver(long long i, std::promise<PreparedPtr>& p, PreparedPtr pr) {
  // Stored before the key leaves coming_; in the opposite order another thread could find it in
  // neither place and prepare it again.
  put(i, pr);
  {
    std::lock_guard<std::mutex> lk(mu_);
    coming_.erase(i);
  }
  p.set_value(std::move(pr));
}

void PreparedCache::fail(long long i, std::promise<PreparedPtr>& p, std::exception_ptr e) {
  {
    std::lock_guard<std::mutex> lk(mu_);
    // Erased before the exception is set, so that a waiter who wakes and claims again does not
    // meet the same failed future. Failures are not stored, and a later request tries afresh.
    coming_.erase(i);
  }
  p.set_exception(e);
}

namespace {

// A background preparation dropped before it started: its waiters prepare the photograph
// themselves.
struct Dropped {};

}  // namespace

PreparedCache::~PreparedCache() {
  if (!ahead_) return;
  // Background jobs hold a raw pointer to this cache, so the pool is joined while the members
  // still exist.
  ahead_->drop_pending();
  ahead_->join();
}

PreparedPtr PreparedCache::get(long long i) {
  {
    std::lock_guard<std::mutex> lk(mu_);
    ++gets_;
  }
  Claim c = claim(i);
  if (c.hit) return c.stored;
  // After a drop the new claim may be a hit, another wait or a promise of our own; the loop ends
  // without returning only in the last case, so c.mine is set below. Other exceptions pass to the
  // caller.
  while (c.wait.valid()) {
    try {
      return c.wait.get();
    } catch (const Dropped&) {
      c = claim(i);
      if (c.hit) return c.stored;
    }
  }
  PreparedPtr pr;
  try {
    pr = prepare(i);
  } catch (...) {
    fail(i, *c.mine, std::current_exception());
    throw;
  }
  deliver(i, *c.mine, pr);
  return pr;
}

void PreparedCache::prefetch(const std::vector<long long>& ids, int workers) {
  std::vector<long long> need;
  {
    std::lock_guard<std::mutex> lk(mu_);
    for (long long i : ids)
      if (!index_.count(i) && !coming_.count(i) &&
          std::find(need.begin(), need.end(), i) == need.end())
        need.push_back(i);
    // Photographs already stored for these ids move to the recent end, so that in recency order
    // the insertions below evict others first.
    for (long long i : ids) {
      auto it = index_.find(i);
      if (it != index_.end()) order_.splice(order_.end(), order_, it->second);
    }
  }
  // One photograph to prepare is left to `get`.
  if (need.size() <= 1) return;
  std::vector<std::pair<long long, std::shared_ptr<std::promise<PreparedPtr>>>> mine;
  for (long long i : need) {
    // The lock was free since need was built, so another thread may have claimed some of these;
    // only claims that carry a promise are ours to settle.
    Claim c = claim(i);
    if (c.mine) mine.emplace_back(i, c.mine);
  }
  if (mine.empty()) return;
  ThreadPool pool(std::min<int>(workers, (int)mine.size()));
  std::vector<std::future<PreparedPtr>> futs;
  futs.reserve(mine.size());
  for (const auto& [k, _] : mine) futs.push_back(pool.submit([this, k = k] { return prepare(k); }));
  std::exception_ptr failed;
  for (size_t n = 0; n < mine.size(); ++n) {
    auto& [k, p] = mine[n];
    // After the first failure the remaining claims fail with the same exception, even those
    // already prepared, so that none of their waiters is left hanging.
    if (failed) {
      fail(k, *p, failed);
      continue;
    }
    try {
      deliver(k, *p, futs[n].get());
    } catch (...) {
      failed = std::current_exception();
      pool.drop_pending();
      fail(k, *p, failed);
    }
  }
  pool.join();
  if (failed) std::rethrow_exception(failed);
}

void PreparedCache::ahead(const std::vector<long long>& ids, int workers) {
  // Holds one claim for a background task. If the task is destroyed without running, the
  // destructor fails the claim with Dropped, and waiters in get claim it anew.
  struct Job {
    Job(PreparedCache* c_, long long i_, std::shared_ptr<std::promise<PreparedPtr>> p_)
        : c(c_), i(i_), p(std::move(p_)) {}
    // A copy's destructor would settle the same promise a second time.
    Job(const Job&) = delete;
    Job& operator=(const Job&) = delete;
    PreparedCache* c;
    long long i;
    std::shared_ptr<std::promise<PreparedPtr>> p;
    bool settled = false;
    ~Job() {
      if (!settled) c->fail(i, *p, std::make_exception_ptr(Dropped{}));
    }
  };
  std::vector<std::pair<long long, std::shared_ptr<std::promise<PreparedPtr>>>> mine;
  for (long long i : ids) {
    Claim c = claim(i);
    if (c.mine) mine.emplace_back(i, c.mine);
  }
  if (mine.empty()) return;
  std::lock_guard<std::mutex> lk(ahead_mu_);
  if (!ahead_) ahead_ = std::make_unique<ThreadPool>(std::max(1, workers));
  for (auto& [i, p] : mine) {
    auto job = std::make_shared<Job>(this, i, p);
    // A failure reaches whoever waits; with nobody waiting, the tile that wants the
    // photograph prepares it again and meets it.
    ahead_->submit([job] {
      // From here the body settles the claim itself, so the destructor must leave it alone.
      job->settled = true;
      try {
        job->c->deliver(job->i, *job->p, job->c->prepare(job->i));
      } catch (...) {
        job->c->fail(job->i, *job->p, std::current_exception());
      }
    });
  }
}

void PreparedCache::stop_ahead() {
  std::lock_guard<std::mutex> lk(ahead_mu_);
  // The pool itself stays, so a later call of ahead can use it again.
  if (ahead_) ahead_->drop_pending();
}

std::vector<std::pair<long long, PreparedPtr>> PreparedCache::entries() const {
  std::lock_guard<std::mutex> lk(mu_);
  // The copied pointers keep these photographs alive even if they are evicted afterwards.
  return {order_.begin(), order_.end()};
}

long long PreparedCache::bytes() const {
  std::lock_guard<std::mutex> lk(mu_);
  return bytes_;
}

long long PreparedCache::prepared_count() const {
  std::lock_guard<std::mutex> lk(mu_);
  return prepared_;
}

long long PreparedCache::get_count() const {
  std::lock_guard<std::mutex> lk(mu_);
  return gets_;
}

long long PreparedCache::max_concurrent() const {
  std::lock_guard<std::mutex> lk(mu_);
  return max_running_;
}

}  // namespace velmora::brasken
