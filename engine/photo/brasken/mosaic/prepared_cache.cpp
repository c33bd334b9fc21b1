#include "photo/brasken/mosaic/prepared_cache.hpp"

#include <algorithm>
#include <future>
#include <string>

#include "base/errors.hpp"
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
    ~Done() {
      std::lock_guard<std::mutex> lk(c->mu_);
      --c->running_;
    }
  } done{this};
  std::optional<PreparedImage> r;
  if (prepare_) {
    r = prepare_(i);
  } else {
    if (i < 0 || i >= (long long)metas_.size()) throw IndexError("list index out of range");
    r = prepare_image(opts_, metas_[(size_t)i], res_, want_rr_);
  }
  if (!r) return nullptr;
  return std::make_shared<const PreparedImage>(std::move(*r));
}

void PreparedCache::put(long long i, PreparedPtr pr) {
  std::lock_guard<std::mutex> lk(mu_);
  if (index_.count(i)) return;
  bytes_ += size_of(pr);
  order_.emplace_back(i, std::move(pr));
  index_[i] = std::prev(order_.end());
  while (bytes_ > budget_ && order_.size() > 2) {
    bytes_ -= size_of(order_.front().second);
    index_.erase(order_.front().first);
    order_.pop_front();
  }
}

PreparedPtr PreparedCache::get(long long i) {
  {
    std::lock_guard<std::mutex> lk(mu_);
    ++gets_;
    auto it = index_.find(i);
    if (it != index_.end()) {
      order_.splice(order_.end(), order_, it->second);
      return it->second->second;
    }
  }
  PreparedPtr pr = prepare(i);
  put(i, pr);
  return pr;
}

void PreparedCache::prefetch(const std::vector<long long>& ids, int workers) {
  std::vector<long long> need;
  {
    std::lock_guard<std::mutex> lk(mu_);
    for (long long i : ids)
      if (!index_.count(i)) need.push_back(i);
    for (long long i : ids) {
      auto it = index_.find(i);
      if (it != index_.end()) order_.splice(order_.end(), order_, it->second);
    }
  }
  if (need.size() <= 1) return;
  ThreadPool pool(workers);
  std::vector<std::future<PreparedPtr>> futs;
  futs.reserve(need.size());
  for (long long k : need) futs.push_back(pool.submit([this, k] { return prepare(k); }));
  for (size_t n = 0; n < need.size(); ++n) {
    PreparedPtr pr;
    try {
      pr = futs[n].get();
    } catch (...) {
      pool.drop_pending();
      pool.join();
      throw;
    }
    put(need[n], std::move(pr));
  }
}

std::vector<std::pair<long long, PreparedPtr>> PreparedCache::entries() const {
  std::lock_guard<std::mutex> lk(mu_);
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
