/*
 * Smooths a volume of per-level costs by carrying path costs along rows, columns and diagonals and
 * averaging the directions. Volumes are laid out [level][row][column]; a scan keeps a
 * [level][lane] slice and hands it from one line of cells to the next through step1. Column scans
 * reuse the row code on transposed planes, and diagonal scans shift the slice by one column before
 * the step. sgm_aggregate_with joins them: row and column scans add straight into a running sum,
 * diagonals go through a buffer. Float rounding depends on the order of operations and directions,
 * so that order is part of the result.
 */
#include "photo/lumarch/dense/sgm.hpp"

#include <immintrin.h>

#include <algorithm>
#include <memory>
#include <type_traits>
#include <vector>

#include "photo/lumarch/dense/level_kernels.hpp"

namespace velmora::lumarch {

namespace {

// The step recurrence for `lanes` lanes at once. P, cur and out are [level][lane] with
// lane stride 1 in P and out, and `cs` in cur; `mn` receives nothing of its own.
template <class T>
void step(const T* P, const T* cur, size_t cur_lane_stride, size_t cur_level_stride, size_t nl,
          size_t lanes, T p1, T p2, T* mn, T* out) {
  // Stands for the cost of a level outside the range. It only has to lose against any real path
  // cost plus penalty, so costs must stay far below 1e9.
  const T big = T(1e9f);
  for (size_t j = 0; j < lanes; ++j) mn[j] = P[j];
  for (size_t l = 1; l < nl; ++l)
    for (size_t j = 0; j < lanes; ++j) mn[j] = std::min(mn[j], P[l * lanes + j]);
  // With P = {5, 3, 9} over three levels, p1 = 1 and p2 = 4, mn is 3. Level 0 takes min(5, 3 + 1,
  // 3 + 4) = 4, level 1 keeps 3, level 2 takes 3 + 1 = 4, so 1, 0 and 1 are added to the current
  // costs. Level l reads P at l - 1 and l + 1, so out must not overlap P.
  for (size_t l = 0; l < nl; ++l) {
    const T* pl = P + l * lanes;
    const T* pu = l > 0 ? P + (l - 1) * lanes : nullptr;
    const T* pd = l + 1 < nl ? P + (l + 1) * lanes : nullptr;
    const T* c = cur + l * cur_level_stride;
    T* o = out + l * lanes;
    for (size_t j = 0; j < lanes; ++j) {
      const T up = (pu ? pu[j] : big) + p1;
      const T dn = (pd ? pd[j] : big) + p1;
      const T m = std::min(std::min(pl[j], std::min(up, dn)), mn[j] + p2);
      // Subtracting the minimum keeps path costs from growing with the length of the scan: m lies
      // between mn and mn + p2 for non-negative penalties, so the result stays within p2 of the
      // raw cost. The brackets fix the rounding that the AVX2 form repeats.
      o[j] = (c[j * cur_lane_stride] + m) - mn[j];
    }
  }
}

// The float recurrence on eight lanes at a time with the same operations in the same
// order: std::min(a, b) is (b < a ? b : a), which is _mm256_min_ps(b, a) bit for bit.
__attribute__((target("avx2"))) void step_avx2(const float* P, const float* cur,
                                               size_t cur_level_stride, size_t nl, size_t lanes,
                                               float p1, float p2, float* mn, float* out) {
  const float big = 1e9f;
  // The scalar form adds p1 to the missing neighbour as well, so the sum is formed once here and
  // gives the same bits.
  const float bigp1 = big + p1;
  const __m256 p1v = _mm256_set1_ps(p1), p2v = _mm256_set1_ps(p2);
  const __m256 bigv = _mm256_set1_ps(bigp1);
  size_t j = 0;
  // Eight lanes go through all levels before the next eight start. The minimum stays in a register
  // here and mn is written for the leftover lanes alone, so a caller must not read mn after the
  // step.
  for (; j + 8 <= lanes; j += 8) {
    __m256 m = _mm256_loadu_ps(P + j);
    for (size_t l = 1; l < nl; ++l) m = _mm256_min_ps(_mm256_loadu_ps(P + l * lanes + j), m);
    const __m256 mp2 = _mm256_add_ps(m, p2v);
    __m256 pl = _mm256_loadu_ps(P + j);
    __m256 up = bigv;
    for (size_t l = 0; l < nl; ++l) {
      // The level above is loaded once and becomes pl on the next turn, while the old pl plus p1
      // becomes up. At the last level next merely repeats pl, and dn takes the out-of-range value
      // instead.
      const __m256 next = l + 1 < nl ? _mm256_loadu_ps(P + (l + 1) * lanes + j) : pl;
      const __m256 dn = l + 1 < nl ? _mm256_add_ps(next, p1v) : bigv;
      __m256 t = _mm256_min_ps(dn, up);
      t = _mm256_min_ps(t, pl);
      t = _mm256_min_ps(mp2, t);
      const __m256 o =
          _mm256_sub_ps(_mm256_add_ps(_mm256_loadu_ps(cur + l * cur_level_stride + j), t), m);
      _mm256_storeu_ps(out + l * lanes + j, o);
      up = _mm256_add_ps(pl, p1v);
      pl = next;
    }
  }
  // The lanes % 8 leftover lanes repeat the scalar recurrence; 20 lanes give two vector turns and
  // four lanes here.
  for (; j < lanes; ++j) {
    float m = P[j];
    for (size_t l = 1; l < nl; ++l) m = std::min(m, P[l * lanes + j]);
    mn[j] = m;
    for (size_t l = 0; l < nl; ++l) {
      const float up = (l > 0 ? P[(l - 1) * lanes + j] : big) + p1;
      const float dn = (l + 1 < nl ? P[(l + 1) * lanes + j] : big) + p1;
      const float t = std::min(std::min(P[l * lanes + j], std::min(up, dn)), m + p2);
      out[l * lanes + j] = (cur[l * cur_level_stride + j] + t) - m;
    }
  }
}

// The recurrence with lane stride 1 in cur, by the AVX2 form where allowed.
template <class T>
void step1(bool avx2, const T* P, const T* cur, size_t cur_level_stride, size_t nl, size_t lanes,
           T p1, T p2, T* mn, T* out) {
  // Only float has a vector form, so a double volume takes the plain recurrence whatever avx2
  // says. The flag is permission, not proof of support: level_kernels_use_avx2() must agree before
  // any AVX2 instruction runs.
  if constexpr (std::is_same_v<T, float>) {
    if (avx2 && level_kernels_use_avx2()) {
      step_avx2(P, cur, cur_level_stride, nl, lanes, p1, p2, mn, out);
      return;
    }
  }
  step(P, cur, 1, cur_level_stride, nl, lanes, p1, p2, mn, out);
}

}  // namespace

namespace {

// The 8 by 8 block at a (row stride lda) transposed into b (row stride ldb).
__attribute__((target("avx2"))) void transpose8(const float* a, size_t lda, float* b, size_t ldb) {
  __m256 r[8], t[8];
  for (int i = 0; i < 8; ++i) r[i] = _mm256_loadu_ps(a + (size_t)i * lda);
  // The unpacks interleave pairs of rows and the shuffles join two pairs, both within each 128-bit
  // half. After them r[0] holds column 0 of rows 0 to 3 in its low half and column 4 of the same
  // rows in its high half.
  for (int i = 0; i < 8; i += 2) {
    t[i] = _mm256_unpacklo_ps(r[i], r[i + 1]);
    t[i + 1] = _mm256_unpackhi_ps(r[i], r[i + 1]);
  }
  for (int i = 0; i < 8; i += 4) {
    r[i] = _mm256_shuffle_ps(t[i], t[i + 2], 0x44);
    r[i + 1] = _mm256_shuffle_ps(t[i], t[i + 2], 0xEE);
    r[i + 2] = _mm256_shuffle_ps(t[i + 1], t[i + 3], 0x44);
    r[i + 3] = _mm256_shuffle_ps(t[i + 1], t[i + 3], 0xEE);
  }
  // r[i] covers rows 0 to 3 and r[i + 4] rows 4 to 7. Joining the low halves (0x20) gives column
  // i, joining the high halves (0x31) gives column i + 4, hence the two output rows.
  for (int i = 0; i < 4; ++i) {
    _mm256_storeu_ps(b + (size_t)i * ldb, _mm256_permute2f128_ps(r[i], r[i + 4], 0x20));
    _mm256_storeu_ps(b + (size_t)(i + 4) * ldb, _mm256_permute2f128_ps(r[i], r[i + 4], 0x31));
  }
}

// Each level plane (h, w) transposed to (w, h), in blocks that stay in the cache.
template <class T>
void transpose_planes(const T* in, size_t nl, size_t h, size_t w, T* out) {
  // A full block is four 8 by 8 transposes. Blocks cut off by the plane's edge use the scalar
  // loop, so with h = 20 rows 16 to 19 go cell by cell. The way back is the same call with h and w
  // exchanged; in and out must not overlap.
  constexpr size_t B = 16;
  bool fast = false;
  if constexpr (std::is_same_v<T, float>) fast = level_kernels_use_avx2();
  for (size_t l = 0; l < nl; ++l) {
    const T* a = in + l * h * w;
    T* b = out + l * h * w;
    for (size_t r0 = 0; r0 < h; r0 += B)
      for (size_t c0 = 0; c0 < w; c0 += B) {
        const size_t r1 = std::min(h, r0 + B), c1 = std::min(w, c0 + B);
        if constexpr (std::is_same_v<T, float>) {
          if (fast && r1 - r0 == B && c1 - c0 == B) {
            for (size_t r = r0; r < r1; r += 8)
              for (size_t c = c0; c < c1; c += 8) transpose8(a + r * w + c, w, b + c * h + r, h);
            continue;
          }
        }
        for (size_t r = r0; r < r1; ++r)
          for (size_t c = c0; c < c1; ++c) b[c * h + r] = a[r * w + c];
      }
  }
}

// Scan advancing row by row, its path costs added into acc.
template <class T>
void row_scan_add(const T* vol, size_t nl, size_t h, size_t w, T p1, T p2, bool rev, T* acc,
                  bool avx2) {
  // Adds to acc rather than setting it, so the caller supplies a zeroed or partly summed volume. h
  // must be at least 1, since the reversed start is h - 1; sgm_aggregate_with returns early on
  // empty sizes.
  const size_t plane = h * w;
  std::vector<T> prev(nl * w), next(nl * w), mn(w);
  auto t_at = [&](size_t k) { return rev ? h - 1 - k : k; };
  const size_t t0 = t_at(0);
  // The first row of a scan has no predecessor, so its path costs are the raw costs.
  for (size_t l = 0; l < nl; ++l) {
    const T* v = vol + l * plane + t0 * w;
    T* a = acc + l * plane + t0 * w;
    T* p = prev.data() + l * w;
    for (size_t j = 0; j < w; ++j) {
      p[j] = v[j];
      a[j] += v[j];
    }
  }
  for (size_t k = 1; k < h; ++k) {
    const size_t t = t_at(k);
    step1(avx2, prev.data(), vol + t * w, plane, nl, w, p1, p2, mn.data(), next.data());
    for (size_t l = 0; l < nl; ++l) {
      const T* q = next.data() + l * w;
      T* a = acc + l * plane + t * w;
      for (size_t j = 0; j < w; ++j) a[j] += q[j];
    }
    // The step cannot run in place, so two slices alternate; the swap exchanges buffers without
    // copying, and next is overwritten in full by the following step.
    prev.swap(next);
  }
}

// Scan advancing row by row; lanes (columns) are contiguous.
template <class T>
void row_scan(const T* vol, size_t nl, size_t h, size_t w, T p1, T p2, bool rev, T* out,
              bool avx2) {
  // The same scan as row_scan_add, but it overwrites out with one direction's path costs. Here too
  // h must be at least 1, which path_with ensures.
  const size_t plane = h * w;
  std::vector<T> prev(nl * w), next(nl * w), mn(w);
  auto t_at = [&](size_t k) { return rev ? h - 1 - k : k; };
  const size_t t0 = t_at(0);
  for (size_t l = 0; l < nl; ++l) {
    std::copy(vol + l * plane + t0 * w, vol + l * plane + (t0 + 1) * w,
              prev.begin() + (long)(l * w));
    std::copy(vol + l * plane + t0 * w, vol + l * plane + (t0 + 1) * w, out + l * plane + t0 * w);
  }
  for (size_t k = 1; k < h; ++k) {
    const size_t t = t_at(k);
    step1(avx2, prev.data(), vol + t * w, plane, nl, w, p1, p2, mn.data(), next.data());
    for (size_t l = 0; l < nl; ++l)
      std::copy(next.begin() + (long)(l * w), next.begin() + (long)((l + 1) * w),
                out + l * plane + t * w);
    prev.swap(next);
  }
}

// Axis 1 scans the volume as it lies; any other value is treated as a column scan. Empty volumes
// return before out is touched.
template <class T>
void path_with(const T* vol, size_t nl, size_t h, size_t w, T p1, T p2, int axis, bool rev, T* out,
               bool avx2) {
  if (h == 0 || w == 0 || nl == 0) return;
  if (axis == 1) {
    row_scan(vol, nl, h, w, p1, p2, rev, out, avx2);
    return;
  }
  // Column scans run as row scans of the transposed planes, so every step reads and
  // writes contiguous lanes.
  std::vector<T> vt(nl * h * w), ot(nl * h * w);
  // The transposed planes have w rows of h cells, so the next two calls take w and h in exchanged
  // order. Passing them unchanged would still stay inside the buffers but mix up the cells.
  transpose_planes(vol, nl, h, w, vt.data());
  row_scan(vt.data(), nl, w, h, p1, p2, rev, ot.data(), avx2);
  transpose_planes(ot.data(), nl, w, h, out);
}

// Only the sign of dx counts. Together with rev it selects one of four diagonals: dx > 0 going
// down comes from the upper left, and the same dx with rev comes from the lower left.
template <class T>
void diag_with(const T* vol, size_t nl, size_t h, size_t w, T p1, T p2, long long dx, bool rev,
               T* out, bool avx2) {
  const size_t plane = h * w;
  if (h == 0 || w == 0 || nl == 0) return;
  const T big = T(1e9f);
  std::vector<T> prev(nl * w), pp(nl * w), next(nl * w), mn(w);
  auto row_at = [&](size_t k) { return rev ? h - 1 - k : k; };
  const size_t r0 = row_at(0);
  for (size_t l = 0; l < nl; ++l)
    for (size_t x = 0; x < w; ++x) {
      const size_t at = l * plane + r0 * w + x;
      prev[l * w + x] = vol[at];
      out[at] = vol[at];
    }
  const size_t invalid = dx > 0 ? 0 : w - 1;
  for (size_t k = 1; k < h; ++k) {
    const size_t r = row_at(k);
    // The step compares lanes with equal index, so the previous slice is shifted first: for dx > 0
    // lane x receives the path costs of x - 1. The column that gets nothing is filled with big so
    // the step can run over all lanes.
    for (size_t l = 0; l < nl; ++l) {
      T* q = pp.data() + l * w;
      const T* p = prev.data() + l * w;
      if (dx > 0) {
        q[0] = big;
        for (size_t x = 1; x < w; ++x) q[x] = p[x - 1];
      } else {
        for (size_t x = 0; x + 1 < w; ++x) q[x] = p[x + 1];
        q[w - 1] = big;
      }
    }
    const T* cur = vol + r * w;
    step1(avx2, pp.data(), cur, plane, nl, w, p1, p2, mn.data(), next.data());
    // The column without predecessor starts afresh (its minimum counts as 0).
    for (size_t l = 0; l < nl; ++l) next[l * w + invalid] = cur[l * plane + invalid];
    for (size_t l = 0; l < nl; ++l)
      std::copy(next.begin() + (long)(l * w), next.begin() + (long)((l + 1) * w),
                out + l * plane + r * w);
    prev.swap(next);
  }
}

}  // namespace

// The public scans permit AVX2; step1 still decides by type and processor.
template <class T>
void sgm_path(const T* vol, size_t nl, size_t h, size_t w, T p1, T p2, int axis, bool rev, T* out) {
  path_with(vol, nl, h, w, p1, p2, axis, rev, out, true);
}

template <class T>
void sgm_diag(const T* vol, size_t nl, size_t h, size_t w, T p1, T p2, long long dx, bool rev,
              T* out) {
  diag_with(vol, nl, h, w, p1, p2, dx, rev, out, true);
}

namespace detail {

// For non-negative penalties a volume with the same cost at all levels and cells passes through
// unchanged: 0.5 gives 0.5 in each direction, and the sum of 2.0 over four directions divides back
// to 0.5.
template <class T>
std::vector<T> sgm_aggregate_with(const T* vol, size_t nl, size_t h, size_t w, double p1d,
                                  double p2d, bool eight, bool avx2) {
  const size_t n = nl * h * w;
  const T p1 = T(p1d), p2 = T(p2d);
  std::vector<T> acc(n, T(0));
  if (h == 0 || w == 0 || nl == 0) return acc;
  // The directions are added in a fixed order (rows forward and back, columns forward
  // and back, then the diagonals); the column scans run as row scans of the transposed
  // planes, their sums added to the transposed partial sum.
  row_scan_add(vol, nl, h, w, p1, p2, false, acc.data(), avx2);
  row_scan_add(vol, nl, h, w, p1, p2, true, acc.data(), avx2);
  {
    // Both written in full by the transposes.
    std::unique_ptr<T[]> vt(new T[n]), at(new T[n]);
    // The partial sum is transposed along with the costs so that the column scans add to it cell
    // by cell in the fixed order; transposing it back replaces acc as a whole.
    transpose_planes(vol, nl, h, w, vt.get());
    transpose_planes(acc.data(), nl, h, w, at.get());
    row_scan_add(vt.get(), nl, w, h, p1, p2, false, at.get(), avx2);
    row_scan_add(vt.get(), nl, w, h, p1, p2, true, at.get(), avx2);
    transpose_planes(at.get(), nl, w, h, acc.data());
  }
  if (eight) {
    // diag_with overwrites its output, so each diagonal lands in dir first and is then added.
    std::vector<T> dir(n);
    for (long long dx : {1LL, -1LL})
      for (bool rev : {false, true}) {
        diag_with(vol, nl, h, w, p1, p2, dx, rev, dir.data(), avx2);
        for (size_t i = 0; i < n; ++i) acc[i] += dir[i];
      }
  }
  const T div = eight ? T(8.0) : T(4.0);
  for (auto& v : acc) v = v / div;
  return acc;
}

template std::vector<float> sgm_aggregate_with<float>(const float*, size_t, size_t, size_t, double,
                                                      double, bool, bool);

}  // namespace detail

template <class T>
std::vector<T> sgm_aggregate(const T* vol, size_t nl, size_t h, size_t w, double p1, double p2,
                             bool eight) {
  return detail::sgm_aggregate_with(vol, nl, h, w, p1, p2, eight, true);
}

// The template bodies live in this source file, so other sources can link only to the types
// instantiated here; another cost type needs its own lines.
template void sgm_path<float>(const float*, size_t, size_t, size_t, float, float, int, bool,
                              float*);
template void sgm_path<double>(const double*, size_t, size_t, size_t, double, double, int, bool,
                               double*);
template void sgm_diag<float>(const float*, size_t, size_t, size_t, float, float, long long, bool,
                              float*);
template void sgm_diag<double>(const double*, size_t, size_t, size_t, double, double, long long,
                               bool, double*);
template std::vector<float> sgm_aggregate<float>(const float*, size_t, size_t, size_t, double,
                                                 double, bool);
template std::vector<double> sgm_aggregate<double>(const double*, size_t, size_t, size_t, double,
                                                   double, bool);

}  // namespace velmora::lumarch
