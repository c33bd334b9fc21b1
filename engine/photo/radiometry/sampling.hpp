#pragma once
// Colour pairs drawn where two photographs' blocks overlap: the pair order, the per-pair
// count that keeps the whole within the sample budget, and one draw per sampled pair.
#include <functional>
#include <optional>
#include <vector>

#include "photo/radiometry/settings.hpp"

namespace velmora::radiometry {

Boxes boxes(const Items& items);

// Samples each overlapping pair may give; no budget means SAMPLE_BUDGET.
long long auto_per_pair(const Boxes& boxes, long long n_img, std::optional<long long> budget,
                        const Settings& s);

// k distinct positions of [0, n), in draw order.
using ChoiceFn = std::function<std::vector<long long>(long long n, long long k)>;

// One photograph pair's samples: k rows of colours (3 floats each) and of rr (1 or 3
// floats each, as the item's rr has layers).
struct PairSet {
  long long i = 0, j = 0;
  size_t k = 0;
  int la = 1, lb = 1;
  std::vector<float> ca, cb, ra, rb;
};

// The lazy sequence of pair sample sets, in the order i < j. The items and boxes must
// outlive it and stay unchanged while it is read.
class PairSampler {
 public:
  PairSampler(const Items& items, const Boxes& boxes, long long n_img, long long per_pair,
              ChoiceFn choose);
  // The next pair that yields samples, or nothing at the end. IndexError when the items
  // or boxes are shorter than n_img.
  std::optional<PairSet> next();

 private:
  const Items& items_;
  const Boxes& boxes_;
  long long n_img_, per_pair_;
  ChoiceFn choose_;
  long long i_ = 0, j_ = 0;
  bool started_ = false;
  std::vector<long long> cand_;
};

}  // namespace velmora::radiometry
