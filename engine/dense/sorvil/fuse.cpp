// Voxel fusion: every kept pixel back-projected, reduced per image to one row per voxel,
// and merged into the running totals every `batch` images. Rows of one voxel are summed
// in the order they were produced (totals first, then the pending images in order), so
// the sums do not depend on anything but the input.
#include <algorithm>
#include <bit>
#include <climits>
#include <cmath>

#include "base/errors.hpp"
#include "dense/sorvil/filters.hpp"
#include "dense/sorvil/fuse_rows.hpp"

namespace velmora::sorvil {

namespace {

constexpr long long kOff = 1048576;  // 2^20: the voxel index range is -OFF ... OFF - 1

struct Rows {
  std::vector<std::int64_t> k;
  std::vector<double> s;  // 6 per row: x y z r g b
  std::vector<std::int64_t> c;
  size_t size() const { return k.size(); }
};

std::int64_t key_of(std::int32_t q0, std::int32_t q1, std::int32_t q2) {
  return ((std::int64_t)q0 << 42) | ((std::int64_t)q1 << 21) | (std::int64_t)q2;
}

// One image's distinct keys ascending with their sums, each summed in input order: every
// pixel adds to its voxel's row (opened at zero), found through an open-addressing table
// of keys (the previous pixel's voxel tried first: neighbours mostly share one), and the
// rows are put in key order at the end.
class Reducer {
 public:
  void begin(size_t n) {
    size_t cap = 1024;
    while (cap < n / 2) cap <<= 1;
    keys_.assign(cap, kEmpty);
    rows_.assign(cap, 0);
    shift_ = 64 - std::countr_zero(cap);
    s_.clear();
    c_.clear();
    order_.clear();
    last_key_ = kEmpty;
    last_row_ = 0;
  }

  void add(std::int64_t key, double p0, double p1, double p2, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    if (key != last_key_) {
      last_key_ = key;
      last_row_ = row_of(key);
    }
    double* sp = &s_[last_row_ * 6];
    sp[0] += p0;
    sp[1] += p1;
    sp[2] += p2;
    sp[3] += (double)r;
    sp[4] += (double)g;
    sp[5] += (double)b;
    c_[last_row_] += 1;
  }

  Rows finish() {
    std::sort(order_.begin(), order_.end());
    Rows out;
    const size_t m = order_.size();
    out.k.resize(m);
    out.s.resize(m * 6);
    out.c.resize(m);
    for (size_t i = 0; i < m; ++i) {
      const auto [key, row] = order_[i];
      out.k[i] = key;
      std::copy_n(&s_[(size_t)row * 6], 6, &out.s[i * 6]);
      out.c[i] = c_[(size_t)row];
    }
    return out;
  }

 private:
  static constexpr std::int64_t kEmpty = -1;  // keys are never negative
  // The product's top bits, which every bit of the key reaches.
  size_t slot_of(std::int64_t key) const { return (size_t)(((std::uint64_t)key * 0x9E3779B97F4A7C15ull) >> shift_); }
  size_t row_of(std::int64_t key) {
    const size_t mask = keys_.size() - 1;
    size_t h = slot_of(key);
    while (keys_[h] != kEmpty && keys_[h] != key) h = (h + 1) & mask;
    if (keys_[h] == key) return (size_t)rows_[h];
    const std::int32_t row = (std::int32_t)order_.size();
    keys_[h] = key;
    rows_[h] = row;
    order_.push_back({key, row});
    s_.insert(s_.end(), 6, 0.0);
    c_.push_back(0);
    if (2 * order_.size() > keys_.size()) grow();
    return (size_t)row;
  }
  void grow() {
    std::vector<std::int64_t> k = std::move(keys_);
    std::vector<std::int32_t> r = std::move(rows_);
    keys_.assign(k.size() * 2, kEmpty);
    rows_.assign(k.size() * 2, 0);
    --shift_;
    const size_t mask = keys_.size() - 1;
    for (size_t i = 0; i < k.size(); ++i) {
      if (k[i] == kEmpty) continue;
      size_t h = slot_of(k[i]);
      while (keys_[h] != kEmpty) h = (h + 1) & mask;
      keys_[h] = k[i];
      rows_[h] = r[i];
    }
  }
  std::vector<std::int64_t> keys_;
  std::vector<std::int32_t> rows_;
  int shift_ = 64;
  std::vector<double> s_;
  std::vector<std::int64_t> c_;
  std::vector<std::pair<std::int64_t, std::int32_t>> order_;  // key, row
  std::int64_t last_key_ = kEmpty;
  size_t last_row_ = 0;
};

// Reduced sets merged into one in a single walk: a voxel in several gets the first set's
// sums plus the next one's and so on, in the order of `sets` (as merging them pairwise in
// turn would add them).
Rows merge(const std::vector<const Rows*>& sets) {
  Rows out;
  size_t m = 0;
  for (const Rows* r : sets) m += r->size();
  out.k.resize(m);
  out.s.resize(m * 6);
  out.c.resize(m);
  std::vector<size_t> at(sets.size(), 0);
  size_t o = 0;
  while (true) {
    std::int64_t key = INT64_MAX;
    bool any = false;
    for (size_t j = 0; j < sets.size(); ++j)
      if (at[j] < sets[j]->size() && (!any || sets[j]->k[at[j]] < key)) key = sets[j]->k[at[j]], any = true;
    if (!any) break;
    bool first = true;
    double* sp = &out.s[o * 6];
    for (size_t j = 0; j < sets.size(); ++j) {
      const Rows& r = *sets[j];
      const size_t q = at[j];
      if (q >= r.size() || r.k[q] != key) continue;
      if (first) {
        std::copy_n(&r.s[q * 6], 6, sp);
        out.c[o] = r.c[q];
        first = false;
      } else {
        for (int a = 0; a < 6; ++a) sp[a] += r.s[q * 6 + (size_t)a];
        out.c[o] += r.c[q];
      }
      ++at[j];
    }
    out.k[o++] = key;
  }
  out.k.resize(o);
  out.s.resize(o * 6);
  out.c.resize(o);
  return out;
}

}  // namespace

FusedCloud fuse(const std::vector<FuseInput>& images, double voxel, long long batch) {
  if (!(std::isfinite(voxel) && voxel > 0)) throw ValueError("voxel must be a positive number");
  if (batch < 1) throw ValueError("batch must be at least 1");
  FusedCloud cloud;
  Rows total;
  std::vector<Rows> pending;
  auto flush = [&] {
    if (pending.empty()) return;
    // Every voxel summed in the order of the joined rows: totals first, then the images as
    // they came.
    std::vector<const Rows*> sets = {&total};
    for (const Rows& p : pending) sets.push_back(&p);
    total = merge(sets);
    pending.clear();
  };
  std::vector<double> ax, ay;
  // A row's kept pixels: column, depth, ray factor, point, voxel, and whether it has one.
  std::vector<int> col;
  std::vector<double> z, rax, P0, P1, P2;
  std::vector<std::int32_t> q0, q1, q2, ok;
  Reducer red;
  for (size_t n = 0; n < images.size(); ++n) {
    const FuseInput& im = images[n];
    const View& v = *im.view;
    ax.resize((size_t)im.mask.cols);
    ay.resize((size_t)im.mask.rows);
    for (int c = 0; c < im.mask.cols; ++c) ax[(size_t)c] = (c - v.cx()) / v.fx();
    for (int r = 0; r < im.mask.rows; ++r) ay[(size_t)r] = (r - v.cy()) / v.fy();
    red.begin((size_t)cv::countNonZero(im.mask));
    bool any = false;
    const size_t w = (size_t)im.mask.cols;
    col.resize(w);
    for (std::vector<double>* b : {&z, &rax, &P0, &P1, &P2}) b->resize(w);
    for (std::vector<std::int32_t>* b : {&q0, &q1, &q2, &ok}) b->resize(w);
    rows::Cam cam{};
    for (int a = 0; a < 9; ++a) cam.R[a] = v.Rcw()(a / 3, a % 3);
    for (int a = 0; a < 3; ++a) cam.C[a] = v.C()(a);
    for (int r = 0; r < im.mask.rows; ++r) {
      const std::uint8_t* mp = im.mask.ptr<std::uint8_t>(r);
      const float* dp = im.depth.ptr<float>(r);
      const cv::Vec3b* cp = im.bgr.ptr<cv::Vec3b>(r);
      int kept = 0;
      for (int c = 0; c < im.mask.cols; ++c) {
        if (!mp[c]) continue;
        col[(size_t)kept] = c;
        z[(size_t)kept] = dp[c];
        rax[(size_t)kept] = ax[(size_t)c];
        ++kept;
      }
      if (kept == 0) continue;
      rows::voxel_points(cam, ay[(size_t)r], rax.data(), z.data(), kept, voxel, P0.data(), P1.data(), P2.data(),
                         q0.data(), q1.data(), q2.data(), ok.data());
      for (int i = 0; i < kept; ++i) {
        const size_t k = (size_t)i;
        // A non-finite point, or one whose voxel index leaves the key's 21 bits, would
        // land on some other voxel's key: it is left out.
        if (!ok[k]) {
          ++cloud.dropped;
          continue;
        }
        const cv::Vec3b& bgr = cp[col[k]];
        red.add(key_of(q0[k], q1[k], q2[k]), P0[k], P1[k], P2[k], bgr[2], bgr[1], bgr[0]);
        any = true;
      }
    }
    if (any) pending.push_back(red.finish());
    if ((n + 1) % (size_t)batch == 0) flush();
  }
  flush();
  const size_t m = total.size();
  cloud.xyz.resize(m * 3);
  cloud.rgb.resize(m * 3);
  cloud.count.resize(m);
  for (size_t i = 0; i < m; ++i) {
    const double c = (double)total.c[i];
    for (int a = 0; a < 3; ++a) cloud.xyz[i * 3 + (size_t)a] = total.s[i * 6 + (size_t)a] / c;
    for (int a = 0; a < 3; ++a) {
      const double col = std::clamp(total.s[i * 6 + 3 + (size_t)a] / c, 0.0, 255.0);
      cloud.rgb[i * 3 + (size_t)a] = (std::uint8_t)col;
    }
    cloud.count[i] = (std::int32_t)total.c[i];
  }
  return cloud;
}

}  // namespace velmora::sorvil
