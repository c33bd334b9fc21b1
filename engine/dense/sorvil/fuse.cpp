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

// One kept pixel of an image: its point, voxel indices (offset, 0 ... 2^21 - 1) and colour.
struct Pixel {
  double P[3];
  std::int32_t q[3];
  std::uint8_t rgb[3];
};

std::int64_t key_of(const std::int32_t* q) {
  return ((std::int64_t)q[0] << 42) | ((std::int64_t)q[1] << 21) | (std::int64_t)q[2];
}

// A pixel's values added to its voxel's row.
void add_pixel(double* sp, std::int64_t& c, const Pixel& p) {
  sp[0] += p.P[0];
  sp[1] += p.P[1];
  sp[2] += p.P[2];
  sp[3] += (double)p.rgb[0];
  sp[4] += (double)p.rgb[1];
  sp[5] += (double)p.rgb[2];
  c += 1;
}

// Distinct keys ascending with their sums, each summed in input order: every pixel adds to
// its voxel's row, found through an open-addressing table of keys (the previous pixel's
// voxel tried first: neighbours mostly share one), and the rows are put in key order at
// the end.
class HashReducer {
 public:
  Rows reduce(const std::vector<Pixel>& in) {
    size_t cap = 1024;
    while (cap < in.size() / 2) cap <<= 1;
    keys_.assign(cap, kEmpty);
    rows_.assign(cap, 0);
    mask_ = cap - 1;
    shift_ = 64 - std::countr_zero(cap);
    std::vector<double> s;
    std::vector<std::int64_t> c;
    std::vector<std::pair<std::int64_t, std::int32_t>> order;  // key, row
    std::int64_t last_key = kEmpty;
    std::int32_t last_row = -1;
    for (const Pixel& p : in) {
      const std::int64_t key = key_of(p.q);
      if (key != last_key) {
        last_key = key;
        size_t h = slot_of(key);
        while (keys_[h] != kEmpty && keys_[h] != key) h = (h + 1) & mask_;
        if (keys_[h] == kEmpty) {
          keys_[h] = key;
          rows_[h] = (std::int32_t)order.size();
          order.push_back({key, rows_[h]});
          s.insert(s.end(), 6, 0.0);
          c.push_back(0);
          if (2 * order.size() > keys_.size()) grow();
          last_row = order.back().second;
        } else {
          last_row = rows_[h];
        }
      }
      add_pixel(&s[(size_t)last_row * 6], c[(size_t)last_row], p);
    }
    std::sort(order.begin(), order.end());
    Rows out;
    const size_t m = order.size();
    out.k.resize(m);
    out.s.resize(m * 6);
    out.c.resize(m);
    for (size_t i = 0; i < m; ++i) {
      const auto [key, row] = order[i];
      out.k[i] = key;
      std::copy_n(&s[(size_t)row * 6], 6, &out.s[i * 6]);
      out.c[i] = c[(size_t)row];
    }
    return out;
  }

 private:
  static constexpr std::int64_t kEmpty = -1;  // keys are never negative
  // The product's top bits, which every bit of the key reaches.
  size_t slot_of(std::int64_t key) const {
    return (size_t)(((std::uint64_t)key * 0x9E3779B97F4A7C15ull) >> shift_);
  }
  void grow() {
    std::vector<std::int64_t> k = std::move(keys_);
    std::vector<std::int32_t> r = std::move(rows_);
    keys_.assign(k.size() * 2, kEmpty);
    rows_.assign(k.size() * 2, 0);
    mask_ = keys_.size() - 1;
    --shift_;
    for (size_t i = 0; i < k.size(); ++i) {
      if (k[i] == kEmpty) continue;
      size_t h = slot_of(k[i]);
      while (keys_[h] != kEmpty) h = (h + 1) & mask_;
      keys_[h] = k[i];
      rows_[h] = r[i];
    }
  }
  std::vector<std::int64_t> keys_;
  std::vector<std::int32_t> rows_;
  size_t mask_ = 0;
  int shift_ = 64;
};

// The same rows through a table over the box of voxels the image reaches: each pixel adds
// to its voxel's row in input order, and the rows are put in key order at the end (the box
// index orders as the key does).
class BoxReducer {
 public:
  // Whether the box fits the table's size for `n` pixels: at most four cells a pixel, so
  // the table stays about as dense as the pixels (a sparse one costs more than sorting).
  static bool fits(const std::int32_t* lo, const std::int32_t* hi, size_t n) {
    const std::uint64_t limit = 4 * (std::uint64_t)n;
    std::uint64_t cells = 1;
    for (int a = 0; a < 3; ++a) {
      cells *= (std::uint64_t)(hi[a] - lo[a] + 1);
      if (cells > limit) return false;
    }
    return true;
  }

  Rows reduce(const std::vector<Pixel>& in, const std::int32_t* lo, const std::int32_t* hi) {
    const std::uint64_t n1 = (std::uint64_t)(hi[1] - lo[1] + 1), n2 = (std::uint64_t)(hi[2] - lo[2] + 1);
    const std::uint64_t cells = (std::uint64_t)(hi[0] - lo[0] + 1) * n1 * n2;
    if (slot_.size() < cells) slot_.assign(cells, -1);
    std::vector<double> s;
    std::vector<std::int64_t> c;
    std::vector<std::pair<std::uint64_t, std::int32_t>> order;  // box index, row
    for (const Pixel& p : in) {
      const std::uint64_t b = ((std::uint64_t)(p.q[0] - lo[0]) * n1 + (std::uint64_t)(p.q[1] - lo[1])) * n2 +
                              (std::uint64_t)(p.q[2] - lo[2]);
      std::int32_t& row = slot_[b];
      if (row < 0) {
        row = (std::int32_t)order.size();
        order.push_back({b, row});
        s.insert(s.end(), 6, 0.0);
        c.push_back(0);
      }
      add_pixel(&s[(size_t)row * 6], c[(size_t)row], p);
    }
    std::sort(order.begin(), order.end());
    Rows out;
    const size_t m = order.size();
    out.k.resize(m);
    out.s.resize(m * 6);
    out.c.resize(m);
    for (size_t i = 0; i < m; ++i) {
      const auto [b, row] = order[i];
      const std::int32_t q[3] = {(std::int32_t)(b / (n1 * n2)) + lo[0], (std::int32_t)(b / n2 % n1) + lo[1],
                                 (std::int32_t)(b % n2) + lo[2]};
      out.k[i] = key_of(q);
      std::copy_n(&s[(size_t)row * 6], 6, &out.s[i * 6]);
      out.c[i] = c[(size_t)row];
      slot_[b] = -1;
    }
    return out;
  }

 private:
  std::vector<std::int32_t> slot_;  // row of each box cell, -1 for none; all -1 between calls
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
  std::vector<Pixel> px;
  std::vector<double> ax, ay;
  // A row's kept pixels: column, depth, ray factor, point, voxel, and whether it has one.
  std::vector<int> col;
  std::vector<double> z, rax, P0, P1, P2;
  std::vector<std::int32_t> q0, q1, q2, ok;
  BoxReducer box;
  HashReducer hash;
  for (size_t n = 0; n < images.size(); ++n) {
    const FuseInput& im = images[n];
    const View& v = *im.view;
    px.clear();
    ax.resize((size_t)im.mask.cols);
    ay.resize((size_t)im.mask.rows);
    for (int c = 0; c < im.mask.cols; ++c) ax[(size_t)c] = (c - v.cx()) / v.fx();
    for (int r = 0; r < im.mask.rows; ++r) ay[(size_t)r] = (r - v.cy()) / v.fy();
    std::int32_t lo[3] = {INT32_MAX, INT32_MAX, INT32_MAX}, hi[3] = {INT32_MIN, INT32_MIN, INT32_MIN};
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
      int n = 0;
      for (int c = 0; c < im.mask.cols; ++c) {
        if (!mp[c]) continue;
        col[(size_t)n] = c;
        z[(size_t)n] = dp[c];
        rax[(size_t)n] = ax[(size_t)c];
        ++n;
      }
      if (n == 0) continue;
      rows::voxel_points(cam, ay[(size_t)r], rax.data(), z.data(), n, voxel, P0.data(), P1.data(), P2.data(),
                         q0.data(), q1.data(), q2.data(), ok.data());
      for (int i = 0; i < n; ++i) {
        const size_t k = (size_t)i;
        // A non-finite point, or one whose voxel index leaves the key's 21 bits, would
        // land on some other voxel's key: it is left out.
        if (!ok[k]) {
          ++cloud.dropped;
          continue;
        }
        Pixel p;
        p.P[0] = P0[k], p.P[1] = P1[k], p.P[2] = P2[k];
        p.q[0] = q0[k], p.q[1] = q1[k], p.q[2] = q2[k];
        for (int a = 0; a < 3; ++a) {
          lo[a] = std::min(lo[a], p.q[a]);
          hi[a] = std::max(hi[a], p.q[a]);
        }
        const cv::Vec3b& bgr = cp[col[k]];
        p.rgb[0] = bgr[2];
        p.rgb[1] = bgr[1];
        p.rgb[2] = bgr[0];
        px.push_back(p);
      }
    }
    if (!px.empty()) pending.push_back(BoxReducer::fits(lo, hi, px.size()) ? box.reduce(px, lo, hi) : hash.reduce(px));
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
