#pragma once
// Prepared photographs of a 2D mosaic kept within a byte budget, least recently used
// first, shared read-only with the tile threads. The missing photographs of a tile are
// prepared in parallel ahead of use. A photograph is prepared by one thread at a time: a
// thread that wants one already being prepared waits for it (the neighbouring tiles that
// render at once want mostly the same photographs).
#include <functional>
#include <future>
#include <list>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/pool.hpp"
#include "photo/brasken/mosaic/prepared.hpp"

namespace velmora::brasken {

// A stored value; null stands for a photograph that cannot be decoded.
using PreparedPtr = std::shared_ptr<const PreparedImage>;

class PreparedCache {
 public:
  // Prepares photograph i; nothing when it cannot be decoded. IndexError for an index
  // outside the photographs.
  using PrepareFn = std::function<std::optional<PreparedImage>(long long i)>;

  PreparedCache(std::vector<MetaRecord> metas, double res, bool want_rr, long long budget,
                PrepareOptions opts);
  // For callers that prepare in their own way (tests, hosts).
  PreparedCache(PrepareFn prepare, long long budget);

  static long long size_of(const PreparedPtr& pr) { return pr ? pr->bytes() : 0; }

  // Stores pr under i unless i is present, then evicts down to the budget (never below
  // two entries, never the one just stored): least recently used first, or, once
  // `set_next_use` has been given, the photograph whose next use is furthest off first
  // (least recently used first among equals).
  void put(long long i, PreparedPtr pr);
  // When photograph i is wanted next, in any increasing measure (a tile's place in the
  // drawing order); LLONG_MAX for never again. Called under the cache's lock, from any
  // thread; set before the cache is shared.
  using NextUse = std::function<long long(long long i)>;
  void set_next_use(NextUse f) { next_use_ = std::move(f); }
  PreparedPtr get(long long i);
  void prefetch(const std::vector<long long>& ids, int workers = 4);
  // Starts preparing the photographs of `ids` neither stored nor being prepared on
  // `workers` background threads (made at the first call), in the order asked over all
  // calls, for tiles still to come; returns at once. `stop_ahead` drops those not started.
  void ahead(const std::vector<long long>& ids, int workers = 4);
  void stop_ahead();
  ~PreparedCache();

  // The entries, least recently used first; and the byte total.
  std::vector<std::pair<long long, PreparedPtr>> entries() const;
  long long bytes() const;
  long long budget() const { return budget_; }
  double res() const { return res_; }
  bool want_rr() const { return want_rr_; }
  const std::vector<MetaRecord>& metas() const { return metas_; }
  // Figures of the run so far: preparations (misses), get calls, and the most
  // preparations that ran at one time.
  long long prepared_count() const;
  long long get_count() const;
  long long max_concurrent() const;

 private:
  PreparedPtr prepare(long long i);
  // The photograph stored, or a wait for the thread preparing it; else claims it (the
  // caller then prepares it and hands it over with `deliver`, or its failure with
  // `fail`).
  struct Claim {
    PreparedPtr stored;
    bool hit = false;
    std::shared_future<PreparedPtr> wait;
    std::shared_ptr<std::promise<PreparedPtr>> mine;
  };
  Claim claim(long long i);
  void deliver(long long i, std::promise<PreparedPtr>& p, PreparedPtr pr);
  void fail(long long i, std::promise<PreparedPtr>& p, std::exception_ptr e);

  std::vector<MetaRecord> metas_;
  double res_ = 0;
  bool want_rr_ = false;
  long long budget_ = 0;
  PrepareOptions opts_;
  PrepareFn prepare_;
  NextUse next_use_;

  mutable std::mutex mu_;
  std::list<std::pair<long long, PreparedPtr>> order_;
  std::unordered_map<long long, std::list<std::pair<long long, PreparedPtr>>::iterator> index_;
  long long bytes_ = 0;
  std::unordered_map<long long, std::shared_future<PreparedPtr>> coming_;  // being prepared
  std::mutex ahead_mu_;
  std::unique_ptr<ThreadPool> ahead_;
  long long prepared_ = 0, gets_ = 0, running_ = 0, max_running_ = 0;
};

}  // namespace velmora::brasken
