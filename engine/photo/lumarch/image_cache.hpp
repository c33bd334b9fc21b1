#pragma once
// The decoding rule of the photograph cache (the reduction that suits an output cell,
// reduced decoding inside the JPEG decoder, lens dewarping) and its byte-budgeted store
// with least-recently-used eviction that never drops the two newest entries, or, with the
// order of the coming uses known, eviction of the entry wanted farthest ahead.
#include <opencv2/core.hpp>

#include <array>
#include <atomic>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <cstddef>
#include <list>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/pool.hpp"
#include "photo/brasken/meta.hpp"
#include "photo/brasken/settings.hpp"
#include "photo/lumarch/render/render_state.hpp"

namespace velmora::lumarch {

// 1, 2, 4 or 8: the largest of 2, 4, 8 not above res / gsd (1 below 2), the gsd taken at
// the camera's height above the ground level `zg`, at least 1 m.
int reduction(double res, double cam_z, double zg, double f);

// The photograph decoded at about 1/k of its size with its EXIF orientation applied, blue
// green red; empty when the decoder cannot read it.
cv::Mat decode_reduced(const std::string& path, int k);

// The image resampled through a pair of undistortion maps (bilinear, black outside).
cv::Mat dewarp(const cv::Mat& img, const cv::Mat& map1, const cv::Mat& map2);

// Keys to values with a weight each, in least-recently-used order. Not internally
// locked: the owner's lock guards it. The byte count is also kept in an atomic so that
// it can be read as a plain snapshot without that lock.
template <class V>
class ByteLru {
 public:
  explicit ByteLru(long long budget) : budget_(budget) {}

  long long budget() const { return budget_.load(std::memory_order_relaxed); }
  void set_budget(long long b) { budget_.store(b, std::memory_order_relaxed); }
  long long bytes() const { return bytes_.load(std::memory_order_relaxed); }
  size_t size() const { return order_.size(); }
  bool contains(int key) const { return index_.count(key) != 0; }

  // The stored value, moved to the recent end; none when absent.
  const V* touch(int key) {
    auto it = index_.find(key);
    if (it == index_.end()) return nullptr;
    order_.splice(order_.end(), order_, it->second);
    return &it->second->value;
  }

  // The keys of `ids` not stored, in their order; the stored ones are moved to the recent
  // end, in the order of `ids`.
  std::vector<int> refresh(const std::vector<int>& ids) {
    std::vector<int> need;
    for (int i : ids)
      if (!contains(i)) need.push_back(i);
    for (int i : ids) touch(i);
    return need;
  }

  // Stores the value at the recent end unless the key is stored already, then drops the
  // oldest entries while over budget and more than two are held. The dropped values are
  // handed back so that the owner can release them where it chooses.
  std::vector<V> put(int key, V value, long long weight) {
    std::vector<V> dropped;
    if (contains(key)) return dropped;
    order_.push_back(Entry{key, std::move(value), weight});
    index_.emplace(key, std::prev(order_.end()));
    long long b = bytes() + weight;
    while (b > budget() && order_.size() > 2) {
      Entry& e = order_.front();
      b -= e.weight;
      index_.erase(e.key);
      dropped.push_back(std::move(e.value));
      order_.pop_front();
    }
    bytes_.store(b, std::memory_order_relaxed);
    return dropped;
  }

  // Stores the value unless the key is stored already, then, while over budget, drops the
  // entry of the greatest `rank(key)` (the oldest of equal ranks), the new one included:
  // with the rank the distance to a key's next use, what stays is what is wanted soonest.
  // The dropped values are handed back.
  template <class R>
  std::vector<V> put_ranked(int key, V value, long long weight, R&& rank) {
    std::vector<V> dropped;
    if (contains(key)) return dropped;
    order_.push_back(Entry{key, std::move(value), weight});
    index_.emplace(key, std::prev(order_.end()));
    long long b = bytes() + weight;
    while (b > budget() && !order_.empty()) {
      auto victim = order_.begin();
      auto worst = rank(victim->key);
      for (auto it = std::next(order_.begin()); it != order_.end(); ++it) {
        auto r = rank(it->key);
        if (worst < r) {
          worst = r;
          victim = it;
        }
      }
      b -= victim->weight;
      index_.erase(victim->key);
      dropped.push_back(std::move(victim->value));
      order_.erase(victim);
    }
    bytes_.store(b, std::memory_order_relaxed);
    return dropped;
  }

  // (key, value) pairs from the oldest to the newest.
  template <class F>
  void each(F&& f) const {
    for (const Entry& e : order_) f(e.key, e.value);
  }

 private:
  struct Entry {
    int key;
    V value;
    long long weight;
  };
  std::list<Entry> order_;
  std::unordered_map<int, typename std::list<Entry>::iterator> index_;
  std::atomic<long long> budget_;
  std::atomic<long long> bytes_{0};
};

// What decoding a photograph of a reconstruction needs: its file, the camera height and
// focal length (for the reduction), the principal point and the record's radial terms
// (for the undistortion of a photograph without lens dewarp data), and the full-size
// width (asked for only when new undistortion maps are made).
struct PhotoSet {
  std::vector<std::string> paths;
  std::vector<double> cam_z, f, cx, cy;
  std::optional<std::array<double, 2>> k;  // (k1, k2)
  std::function<double(size_t)> full_width;
  brasken::Settings meta;  // the metadata reader's constants
  double zg = 0;           // the ground height the reduction measures from
};

// The decoded-photograph cache of an output cell of `res` metres: each photograph decoded
// at the reduction that suits the cell, dewarped by its lens data or undistorted by the
// record's radial terms, kept within a byte budget (least recently used dropped first,
// the two newest always kept; with a plan of the tiles to come, the one wanted farthest
// ahead or never again dropped first, and nothing decoded ahead that would not be kept). One lock guards the store and one the metadata; decoding
// runs outside both, so tile threads decode side by side. A photograph is decoded by one
// thread at a time: a thread that wants one already on its way waits for it rather than
// decode it again (neighbouring tiles, rendered at once, want mostly the same photographs).
class ImageCache final : public ImageSource {
 public:
  ImageCache(PhotoSet photos, double res, long long budget, int prefetch_workers = 4);
  ~ImageCache() override;

  // The photograph and its reduction: from the store, from the thread decoding it, or
  // decoded now and stored.
  Decoded get(int i) override;
  // Decodes the photographs of `ids` neither stored nor on their way (two or more: on up
  // to `prefetch_workers` threads, their metadata read first in order) and stores them in
  // the order of `ids`.
  void prefetch(const std::vector<int>& ids) override;
  // The same on `prefetch_workers` background threads, in the order asked over all calls.
  void ahead(const std::vector<int>& ids) override;
  void stop_ahead() override;
  // With the order of the uses known, the store keeps the photographs wanted soonest.
  void plan(const std::vector<std::vector<int>>& uses) override;
  void begin_use(size_t k) override;
  void end_use(size_t k) override;
  long long budget() const override { return store_.budget(); }
  long long bytes() const override { return store_.bytes(); }
  void set_budget(long long b) { store_.set_budget(b); }

  // The photograph's metadata, read once; none for a file the reader cannot open.
  std::optional<brasken::MetaRecord> meta(int i);
  // Decodes photograph i (no storing); an image without pixels when the decoder cannot
  // read the file.
  Decoded decode(int i);
  // (key, decoded) from the oldest to the newest.
  std::vector<std::pair<int, Decoded>> stored() const;
  double res() const { return res_; }
  double zg() const { return photos_.zg; }
  // Photographs decoded so far (every decode, stored or not).
  long long decoded_count() const { return decoded_.load(std::memory_order_relaxed); }

 private:
  // Marks the photographs of `ids` that are neither stored nor on their way as on their
  // way (the stored ones moved to the recent end) and hands back their promises.
  std::vector<std::pair<int, std::shared_ptr<std::promise<Decoded>>>> claim(
      const std::vector<int>& ids);
  // Stores a claimed photograph (unless `keep` is false) and hands it to its waiters.
  void deliver(int i, std::promise<Decoded>& p, const Decoded& d, bool keep = true);
  // Hands a claimed photograph's failure to its waiters; a later get decodes it again.
  void fail(int i, std::promise<Decoded>& p, std::exception_ptr e);

  // The photographs of `ids` worth decoding ahead: with a plan, those the store would keep.
  std::vector<int> within_budget(const std::vector<int>& ids);
  // The store's put: by the plan when there is one, else least recently used.
  std::vector<Decoded> put(int i, const Decoded& d, long long w);
  // The distance to photograph i's next use under the plan (its position, then the
  // photograph's index, as a tile takes its photographs in index order); past every
  // position for one not wanted again. Under mu_.
  long long next_use(int i);

  PhotoSet photos_;
  double res_;
  int workers_;
  std::mutex meta_mu_;
  std::map<int, std::optional<brasken::MetaRecord>> metas_;
  mutable std::mutex mu_;
  ByteLru<Decoded> store_;
  std::unordered_map<int, std::shared_future<Decoded>> coming_;  // on their way; under mu_
  std::mutex ahead_mu_;
  std::unique_ptr<ThreadPool> ahead_;  // made at the first `ahead`
  std::atomic<long long> decoded_{0};
  // The plan, under mu_: each photograph's positions of use in order and the first not
  // yet ended, the ended positions, the position each thread works on, and the
  // (position, photograph) uses already made within positions not ended.
  std::vector<std::vector<size_t>> uses_of_;
  std::vector<size_t> first_open_;
  std::vector<char> ended_;
  std::unordered_map<std::thread::id, size_t> working_;
  std::set<std::pair<size_t, int>> used_;
};

}  // namespace velmora::lumarch
