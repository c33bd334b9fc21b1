/*
 * Turns item slots into rectangles, derives a per-pair sample count from the number of overlapping
 * pairs, and walks the pairs i < j lazily, returning matching colour and rr samples from both
 * sides. The boxes from `boxes` feed both `auto_per_pair` and the sampler. The sampler keeps its
 * position between calls, so `next` resumes after the pair it last returned. Draws are requested
 * in pair order, so a seeded generator repeats its samples only while that order and the tests
 * made before a draw stay as they are.
 */
#include "photo/radiometry/sampling.hpp"

#include <algorithm>

#include "base/errors.hpp"

namespace velmora::radiometry {

namespace {
// The cell-count and colour thresholds of the sampling itself.
constexpr long long kMinOverlap = 3;
// Tested before the draw, so a pair with fewer common cells leaves the random sequence untouched;
// kMinGood is tested after it.
constexpr size_t kMinCommon = 150;
constexpr float kDark = 8.0f, kBright = 247.0f;
constexpr size_t kMinGood = 100;

const std::optional<Box>& box_at(const Boxes& b, long long i) {
  if (i < 0 || (size_t)i >= b.size()) throw IndexError("list index out of range");
  return b[(size_t)i];
}
const Item& item_at(const Items& it, long long i) {
  if (i < 0 || (size_t)i >= it.size()) throw IndexError("list index out of range");
  if (!it[(size_t)i]) throw TypeError("'NoneType' object is not subscriptable");
  return *it[(size_t)i];
}
bool overlaps(const Box& a, const Box& b) {
  return std::min(a.r1, b.r1) - std::max(a.r0, b.r0) >= kMinOverlap &&
         std::min(a.c1, b.c1) - std::max(a.c0, b.c0) >= kMinOverlap;
}
// Strict limits on all three channels: 8 and 247 themselves are rejected. The positive lower limit
// also keeps later logarithms finite.
bool good(const float* c) {
  const float lo = std::min({c[0], c[1], c[2]}), hi = std::max({c[0], c[1], c[2]});
  return lo > kDark && hi < kBright;
}
}  // namespace

Boxes boxes(const Items& items) {
  Boxes out;
  out.reserve(items.size());
  for (const auto& it : items) {
    if (!it) {
      // An empty slot keeps its place, so a box and its item share one index.
      out.emplace_back();
      continue;
    }
    out.push_back(Box{it->r0, it->c0, it->r0 + it->ok.rows, it->c0 + it->ok.cols});
  }
  return out;
}

long long auto_per_pair(const Boxes& bx, long long n_img, std::optional<long long> budget,
                        const Settings& s) {
  long long k = 0;
  for (long long i = 0; i < n_img; ++i) {
    const auto& bi = box_at(bx, i);
    for (long long j = i + 1; j < n_img; ++j) {
      const auto& bj = box_at(bx, j);
      if (bi && bj && overlaps(*bi, *bj)) ++k;
    }
  }
  // A budget of 0 counts as no budget. With 2000000 and 10000 overlapping pairs the quotient is
  // 200 and stands; with 3 pairs it is 666666 and is cut to 500.
  const long long B = budget && *budget != 0 ? *budget : s.SAMPLE_BUDGET;
  // floor division, as the quotient of two Python ints
  const long long d = std::max<long long>(k, 1);
  long long q = B / d;
  if ((B % d != 0) && ((B < 0) != (d < 0))) --q;
  return std::min(std::max(q, s.PER_PAIR_MIN), s.PER_PAIR_MAX);
}

PairSampler::PairSampler(const Items& items, const Boxes& bx, long long n_img, long long per_pair,
                         ChoiceFn choose)
    : items_(items), boxes_(bx), n_img_(n_img), per_pair_(per_pair), choose_(std::move(choose)) {}

std::optional<PairSet> PairSampler::next() {
  if (!started_) {
    started_ = true;
    i_ = 0;
    j_ = 0;  // j_ <= i_ starts the inner loop afresh
  }
  for (; i_ < n_img_; ++i_, j_ = 0) {
    const auto& bi = box_at(boxes_, i_);
    if (!bi) continue;
    // On a resumed call j_ is already past i_ and is kept; after an outer step it is 0 and
    // restarts at i_ + 1.
    if (j_ <= i_) j_ = i_ + 1;
    for (; j_ < n_img_; ++j_) {
      const auto& bj = box_at(boxes_, j_);
      if (!bj) continue;
      const long long r0 = std::max(bi->r0, bj->r0), c0 = std::max(bi->c0, bj->c0);
      const long long r1 = std::min(bi->r1, bj->r1), c1 = std::min(bi->c1, bj->c1);
      if (r1 - r0 < kMinOverlap || c1 - c0 < kMinOverlap) continue;
      const Item& A = item_at(items_, i_);
      const Item& B = item_at(items_, j_);
      const long long ww = c1 - c0;
      cand_.clear();
      for (long long y = 0; y < r1 - r0; ++y) {
        // Candidate cells are numbered row by row inside the overlap, so with ww = 40 cell 85 is
        // row 2, column 5. Adding r0 - bi->r0 and c0 - bi->c0 moves a cell to the block's own
        // grid.
        const uint8_t* oa = A.ok.ptr<uint8_t>((int)(y + r0 - bi->r0)) + (c0 - bi->c0);
        const uint8_t* ob = B.ok.ptr<uint8_t>((int)(y + r0 - bj->r0)) + (c0 - bj->c0);
        for (long long x = 0; x < ww; ++x)
          if (oa[x] && ob[x]) cand_.push_back(y * ww + x);
      }
      const size_t n = cand_.size();
      if (n < kMinCommon) continue;
      std::vector<long long> kept;
      if ((long long)n > per_pair_) {
        std::vector<long long> pos = choose_((long long)n, per_pair_);
        kept.reserve(pos.size());
        for (long long p : pos) {
          if (p < 0 || (size_t)p >= n) throw IndexError("drawn position out of range");
          kept.push_back(cand_[(size_t)p]);
        }
      } else {
        kept = cand_;
      }
      PairSet s;
      s.i = i_;
      s.j = j_;
      s.la = A.rr.channels();
      s.lb = B.rr.channels();
      std::vector<long long> cells;
      cells.reserve(kept.size());
      for (long long cell : kept) {
        const long long y = cell / ww, x = cell % ww;
        const float* pa = A.rgb.ptr<float>((int)(y + r0 - bi->r0)) + 3 * (x + c0 - bi->c0);
        const float* pb = B.rgb.ptr<float>((int)(y + r0 - bj->r0)) + 3 * (x + c0 - bj->c0);
        if (!good(pa) || !good(pb)) continue;
        cells.push_back(cell);
        s.ca.insert(s.ca.end(), pa, pa + 3);
        s.cb.insert(s.cb.end(), pb, pb + 3);
      }
      if (cells.size() < kMinGood) continue;
      s.k = cells.size();
      s.ra.reserve(s.k * (size_t)s.la);
      s.rb.reserve(s.k * (size_t)s.lb);
      for (long long cell : cells) {
        const long long y = cell / ww, x = cell % ww;
        const float* qa = A.rr.ptr<float>((int)(y + r0 - bi->r0)) + s.la * (x + c0 - bi->c0);
        const float* qb = B.rr.ptr<float>((int)(y + r0 - bj->r0)) + s.lb * (x + c0 - bj->c0);
        s.ra.insert(s.ra.end(), qa, qa + s.la);
        s.rb.insert(s.rb.end(), qb, qb + s.lb);
      }
      // Step on before returning, or the next call would sample this pair again.
      ++j_;
      return s;
    }
  }
  return std::nullopt;
}

}  // namespace velmora::radiometry
