// Voxel fusion: every kept pixel back-projected, reduced per image to one row per voxel,
// and merged into the running totals every `batch` images. Rows of one voxel are summed
// in the order they were produced (totals first, then the pending images in order), so
// the sums do not depend on anything but the input.
#include <algorithm>
#include <bit>
#include <climits>
#include <cmath>
#include <memory>
#include <new>
#include <utility>

#include "base/errors.hpp"
#include "dense/sorvil/filters.hpp"
#include "dense/sorvil/fuse_rows.hpp"

namespace velmora::sorvil {

namespace {

constexpr long long kOff = 1048576;  // 2^20: the voxel index range is -OFF ... OFF - 1

// An allocator whose resize leaves new numbers unset: every row is written before it is
// read, so the sizing pass need not clear them.
template <class T>
struct Unset : std::allocator<T> {
  template <class U>
  struct rebind {
    using other = Unset<U>;
  };
  Unset() = default;
  template <class U>
  Unset(const Unset<U>&) noexcept {}
  template <class U>
  void construct(U* p) noexcept {
    ::new ((void*)p) U;
  }
  template <class U, class... A>
  void construct(U* p, A&&... a) {
    ::new ((void*)p) U(std::forward<A>(a)...);
  }
};
template <class T>
using Buf = std::vector<T, Unset<T>>;

struct Rows {
  Buf<std::int64_t> k;
  Buf<double> s;  // 6 per row: x y z r g b
  Buf<std::int64_t> c;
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

// The same rows through a table of the image's voxel columns: when the image's points span
// a box of columns (x, y voxel indices) not much larger than its pixel count, each column
// holds a short chain of its voxels (one per z index met), and walking the columns in
// order gives the rows in key order without a sort. Sums are made as the hashing reducer
// makes them, pixel by pixel in input order.
class ColumnReducer {
 public:
  // Columns q0 in [lo0, lo0 + n0), q1 in [lo1, lo1 + n1).
  void begin(std::int32_t lo0, std::int32_t n0, std::int32_t lo1, std::int32_t n1) {
    lo0_ = lo0;
    lo1_ = lo1;
    n0_ = n0;
    n1_ = n1;
    // The table of column heads is kept between images, all -1 between them: only the
    // columns the last image used are cleared.
    ncol_ = (size_t)n0 * (size_t)n1;
    for (const Row& r : rows_) head_[(size_t)r.col] = -1;
    if (head_.size() < ncol_) head_.assign(ncol_, -1);
    rows_.clear();
    recent_.assign(kRecent, Recent{-1, 0});
    last_key_ = -1;
    last_row_ = 0;
  }

  void add(std::int32_t q0, std::int32_t q1, std::int32_t q2, double p0, double p1, double p2, std::uint8_t r,
           std::uint8_t g, std::uint8_t b) {
    const std::int64_t key = key_of(q0, q1, q2);
    if (key != last_key_) {
      // The voxels met lately, by key: a pixel mostly finds its own among them (the
      // voxels of the last image rows), without walking its column's chain.
      last_key_ = key;
      Recent& e = recent_[(size_t)(((std::uint64_t)key * 0x9E3779B97F4A7C15ull) >> (64 - kRecentBits))];
      if (e.key != key) e = Recent{key, (std::int32_t)row_of(q0, q1, q2)};
      last_row_ = (size_t)e.row;
    }
    Row& row = rows_[last_row_];
    row.s[0] += p0;
    row.s[1] += p1;
    row.s[2] += p2;
    row.s[3] += (double)r;
    row.s[4] += (double)g;
    row.s[5] += (double)b;
    row.c += 1;
  }

  // The rows put in column order by counting (a stable pass over the rows as they were
  // made, then each column's few voxels by z index) and copied out: reads of rows whose
  // places are known ahead, not a walk along the chains.
  Rows finish() {
    Rows out;
    const size_t m = rows_.size();
    const size_t ncol = ncol_;
    start_.assign(ncol + 1, 0);
    for (const Row& r : rows_) ++start_[(size_t)r.col + 1];
    for (size_t i = 0; i < ncol; ++i) start_[i + 1] += start_[i];
    order_.resize(m);
    zq_.resize(m);
    for (size_t i = 0; i < m; ++i) {
      const size_t at = (size_t)start_[(size_t)rows_[i].col]++;
      order_[at] = (std::int32_t)i;
      zq_[at] = rows_[i].q2;
    }
    // start_[c] is now the end of column c's run, the beginning of column c + 1's.
    out.k.resize(m);
    out.s.resize(m * 6);
    out.c.resize(m);
    size_t b = 0;
    for (size_t col = 0; col < ncol; ++col) {
      const size_t e = (size_t)start_[col];
      if (e == b) continue;
      // Insertion sort by z index: a column holds a handful of voxels.
      for (size_t i = b + 1; i < e; ++i)
        for (size_t j = i; j > b && zq_[j] < zq_[j - 1]; --j) {
          std::swap(zq_[j], zq_[j - 1]);
          std::swap(order_[j], order_[j - 1]);
        }
      const std::int32_t q0 = lo0_ + (std::int32_t)(col / (size_t)n1_), q1 = lo1_ + (std::int32_t)(col % (size_t)n1_);
      for (size_t i = b; i < e; ++i) out.k[i] = key_of(q0, q1, zq_[i]);
      b = e;
    }
    constexpr size_t kAhead = 16;
    for (size_t i = 0; i < m; ++i) {
      if (i + kAhead < m) __builtin_prefetch(&rows_[(size_t)order_[i + kAhead]]);
      const Row& row = rows_[(size_t)order_[i]];
      std::copy_n(row.s, 6, &out.s[i * 6]);
      out.c[i] = row.c;
    }
    return out;
  }

 private:
  // A voxel's sums with its z index and the next voxel of its column, on one cache line.
  struct alignas(64) Row {
    double s[6];
    std::int32_t c;    // pixels
    std::int32_t col;  // (q0 - lo0) n1 + q1 - lo1
    std::int32_t q2, next;
  };
  size_t row_of(std::int32_t q0, std::int32_t q1, std::int32_t q2) {
    const size_t col = (size_t)(q0 - lo0_) * (size_t)n1_ + (size_t)(q1 - lo1_);
    std::int32_t& h = head_[col];
    for (std::int32_t at = h; at >= 0; at = rows_[(size_t)at].next)
      if (rows_[(size_t)at].q2 == q2) return (size_t)at;
    const std::int32_t at = (std::int32_t)rows_.size();
    rows_.push_back(Row{{0, 0, 0, 0, 0, 0}, 0, (std::int32_t)col, q2, h});
    h = at;
    return (size_t)at;
  }
  std::int32_t lo0_ = 0, lo1_ = 0, n0_ = 0, n1_ = 0;
  size_t ncol_ = 0;
  std::vector<std::int32_t> head_, start_, order_, zq_;
  std::vector<Row> rows_;
  struct Recent {
    std::int64_t key;
    std::int32_t row;
  };
  static constexpr int kRecentBits = 11;
  static constexpr size_t kRecent = (size_t)1 << kRecentBits;
  std::vector<Recent> recent_;
  std::int64_t last_key_ = -1;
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
  ColumnReducer cols;
  for (size_t n = 0; n < images.size(); ++n) {
    const FuseInput& im = images[n];
    const View& v = *im.view;
    ax.resize((size_t)im.mask.cols);
    ay.resize((size_t)im.mask.rows);
    for (int c = 0; c < im.mask.cols; ++c) ax[(size_t)c] = (c - v.cx()) / v.fx();
    for (int r = 0; r < im.mask.rows; ++r) ay[(size_t)r] = (r - v.cy()) / v.fy();
    const size_t w = (size_t)im.mask.cols;
    col.resize(w + 1);
    for (std::vector<double>* b : {&z, &rax}) b->resize(w + 1);
    for (std::vector<double>* b : {&P0, &P1, &P2}) b->resize(w);
    for (std::vector<std::int32_t>* b : {&q0, &q1, &q2, &ok}) b->resize(w);
    rows::Cam cam{};
    for (int a = 0; a < 9; ++a) cam.R[a] = v.Rcw()(a / 3, a % 3);
    for (int a = 0; a < 3; ++a) cam.C[a] = v.C()(a);
    // Every row's kept pixels, their points and voxels, handed to `use` with their count.
    auto each_row = [&](auto&& use) {
      for (int r = 0; r < im.mask.rows; ++r) {
        const std::uint8_t* mp = im.mask.ptr<std::uint8_t>(r);
        const float* dp = im.depth.ptr<float>(r);
        // Every pixel written at the next place, which only a kept one takes (no branch
        // on the mask).
        int kept = 0;
        for (int c = 0; c < im.mask.cols; ++c) {
          col[(size_t)kept] = c;
          z[(size_t)kept] = dp[c];
          rax[(size_t)kept] = ax[(size_t)c];
          kept += mp[c] != 0;
        }
        if (kept == 0) continue;
        rows::voxel_points(cam, ay[(size_t)r], rax.data(), z.data(), kept, voxel, P0.data(), P1.data(), P2.data(),
                           q0.data(), q1.data(), q2.data(), ok.data());
        use(r, kept);
      }
    };
    // A box holding the image's voxel columns, to choose the reducer: a point's position
    // is multilinear in its ray factors and depth, so the points of the kept pixels lie
    // within the box of the eight corners of (ray factors of the image) x (their depth
    // range); one voxel more on each side covers the rounding. A point found outside it
    // sends the image to the table of keys after all.
    const size_t npix = (size_t)cv::countNonZero(im.mask);
    std::int32_t lo0 = 0, hi0 = -1, lo1 = 0, hi1 = -1;
    if (npix > 0) {
      float zlo = INFINITY, zhi = -INFINITY;
      // A NaN depth takes no part: its point is left out.
      for (int r = 0; r < im.mask.rows; ++r)
        rows::depth_range(im.mask.ptr<std::uint8_t>(r), im.depth.ptr<float>(r), im.mask.cols, zlo, zhi);
      double cax[8], cz[8], P[3][8];
      const double axs[2] = {ax.front(), ax.back()};
      const double ays[2] = {ay.front(), ay.back()};
      const double zs[2] = {(double)zlo, (double)zhi};
      double lo[2] = {INFINITY, INFINITY}, hi[2] = {-INFINITY, -INFINITY};
      for (int j = 0; j < 2; ++j) {
        for (int i = 0; i < 4; ++i) cax[i] = axs[i & 1], cz[i] = zs[i >> 1];
        rows::world_points(cam, ays[j], cax, cz, 4, P[0], P[1], P[2]);
        for (int i = 0; i < 4; ++i)
          for (int a = 0; a < 2; ++a) lo[a] = std::min(lo[a], P[a][i]), hi[a] = std::max(hi[a], P[a][i]);
      }
      bool fin = std::isfinite(zlo) && std::isfinite(zhi);
      std::int32_t bl[2] = {0, 0}, bh[2] = {-1, -1};
      for (int a = 0; a < 2 && fin; ++a) {
        const double tl = std::floor(lo[a] / voxel) - 1, th = std::floor(hi[a] / voxel) + 1;
        fin = std::isfinite(tl) && std::isfinite(th);
        if (!fin) break;
        bl[a] = (std::int32_t)std::clamp(tl + (double)kOff, 0.0, 2.0 * (double)kOff - 1);
        bh[a] = (std::int32_t)std::clamp(th + (double)kOff, 0.0, 2.0 * (double)kOff - 1);
      }
      if (fin) lo0 = bl[0], hi0 = bh[0], lo1 = bl[1], hi1 = bh[1];
    }
    const double box = lo0 <= hi0 && lo1 <= hi1 ? ((double)hi0 - lo0 + 1) * ((double)hi1 - lo1 + 1) : INFINITY;
    bool by_columns = npix > 0 && box <= 2.0 * (double)npix + 65536.0;
    const long long dropped0 = cloud.dropped;
    bool any = false;
    for (int attempt = 0; attempt < 2; ++attempt) {
      if (by_columns)
        cols.begin(lo0, hi0 - lo0 + 1, lo1, hi1 - lo1 + 1);
      else
        red.begin(npix);
      bool outside = false;
      long long drop = 0, seen = 0;
      each_row([&](int r, int kept) {
        if (outside) return;
        seen += kept;
        const cv::Vec3b* cp = im.bgr.ptr<cv::Vec3b>(r);
        // A non-finite point, or one whose voxel index leaves the key's 21 bits, would
        // land on some other voxel's key: it is left out.
        if (by_columns) {
          for (int i = 0; i < kept; ++i) {
            const size_t k = (size_t)i;
            if (!ok[k]) {
              ++drop;
              continue;
            }
            if (q0[k] < lo0 || q0[k] > hi0 || q1[k] < lo1 || q1[k] > hi1) {
              outside = true;
              return;
            }
            const cv::Vec3b& bgr = cp[col[k]];
            cols.add(q0[k], q1[k], q2[k], P0[k], P1[k], P2[k], bgr[2], bgr[1], bgr[0]);
          }
        } else {
          for (int i = 0; i < kept; ++i) {
            const size_t k = (size_t)i;
            if (!ok[k]) {
              ++drop;
              continue;
            }
            const cv::Vec3b& bgr = cp[col[k]];
            red.add(key_of(q0[k], q1[k], q2[k]), P0[k], P1[k], P2[k], bgr[2], bgr[1], bgr[0]);
          }
        }
      });
      cloud.dropped = dropped0 + drop;
      any = seen > drop;
      if (!outside) break;
      by_columns = false;
    }
    if (any) pending.push_back(by_columns ? cols.finish() : red.finish());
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
