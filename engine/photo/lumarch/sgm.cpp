/*
 * Smooths a cost volume laid out as level, row, column by running a minimum-cost recurrence along
 * several directions and averaging the results. Every direction shares one step, which advances a
 * whole row of independent lanes. Row scans feed it directly, column scans transpose the volume
 * first, and diagonal scans shift the previous row sideways so that each predecessor lies in its
 * successor's lane.
 */
#include "photo/lumarch/sgm.hpp"

#include <algorithm>
#include <vector>

namespace velmora::lumarch {

namespace {

// The step recurrence for `lanes` lanes at once. P, cur and out are [level][lane] with
// lane stride 1 in P and out, and `cs` in cur; `mn` receives nothing of its own.
template <class T>
void step(const T* P, const T* cur, size_t cur_lane_stride, size_t cur_level_stride, size_t nl,
          size_t lanes, T p1, T p2, T* mn, T* out) {
  // Stands in for the missing neighbour below the first level and above the last, so that it loses
  // every minimum against ordinary costs.
  const T big = T(1e9f);
  for (size_t j = 0; j < lanes; ++j) mn[j] = P[j];
  for (size_t l = 1; l < nl; ++l)
    for (size_t j = 0; j < lanes; ++j) mn[j] = std::min(mn[j], P[l * lanes + j]);
  // `out` must not overlap P, because level l still reads levels l - 1 and l + 1 of P.
  for (size_t l = 0; l < nl; ++l) {
    const T* pl = P + l * lanes;
    const T* pu = l > 0 ? P + (l - 1) * lanes : nullptr;
    const T* pd = l + 1 < nl ? P + (l + 1) * lanes : nullptr;
    const T* c = cur + l * cur_level_stride;
    T* o = out + l * lanes;
    for (size_t j = 0; j < lanes; ++j) {
      const T up = (pu ? pu[j] : big) + p1;
      const T dn = (pd ? pd[j] : big) + p1;
      // Staying on a level is free, moving one level costs p1 and any larger jump p2. For P = {2,
      // 5, 9}, p1 = 1, p2 = 4 and a cost of 3 at the last level, m = min(9, 5 + 1, 2 + 4) = 6 and
      // the result is 3 + 6 - 2 = 7.
      const T m = std::min(std::min(pl[j], std::min(up, dn)), mn[j] + p2);
      // Taking off the lane's minimum keeps sums from growing along the path: the result is at
      // most the cell's cost plus p2.
      o[j] = (c[j * cur_lane_stride] + m) - mn[j];
    }
  }
}

}  // namespace

namespace {

// Each level plane (h, w) transposed to (w, h).
template <class T>
void transpose_planes(const T* in, size_t nl, size_t h, size_t w, T* out) {
  for (size_t l = 0; l < nl; ++l) {
    const T* a = in + l * h * w;
    T* b = out + l * h * w;
    for (size_t r = 0; r < h; ++r)
      for (size_t c = 0; c < w; ++c) b[c * h + r] = a[r * w + c];
  }
}

// Scan advancing row by row; lanes (columns) are contiguous.
template <class T>
void row_scan(const T* vol, size_t nl, size_t h, size_t w, T p1, T p2, bool rev, T* out) {
  const size_t plane = h * w;
  std::vector<T> prev(nl * w), next(nl * w), mn(w);
  auto t_at = [&](size_t k) { return rev ? h - 1 - k : k; };
  // The first row in scan direction has no predecessor, so its costs are taken over unchanged,
  // both as output and as the start of the recurrence.
  const size_t t0 = t_at(0);
  for (size_t l = 0; l < nl; ++l) {
    std::copy(vol + l * plane + t0 * w, vol + l * plane + (t0 + 1) * w,
              prev.begin() + (long)(l * w));
    std::copy(vol + l * plane + t0 * w, vol + l * plane + (t0 + 1) * w, out + l * plane + t0 * w);
  }
  for (size_t k = 1; k < h; ++k) {
    const size_t t = t_at(k);
    // Within a row the lanes are adjacent, while the same cell's next level lies a whole plane
    // further on.
    step(prev.data(), vol + t * w, 1, plane, nl, w, p1, p2, mn.data(), next.data());
    for (size_t l = 0; l < nl; ++l)
      std::copy(next.begin() + (long)(l * w), next.begin() + (long)((l + 1) * w),
                out + l * plane + t * w);
    // The new row becomes the predecessor without a copy; the old buffer is fully overwritten by
    // the next step.
    prev.swap(next);
  }
}

}  // namespace

template <class T>
void sgm_path(const T* vol, size_t nl, size_t h, size_t w, T p1, T p2, int axis, bool rev, T* out) {
  // Empty volumes must leave here, since a reversed scan would compute h - 1 - k on an unsigned
  // zero.
  if (h == 0 || w == 0 || nl == 0) return;
  if (axis == 1) {
    row_scan(vol, nl, h, w, p1, p2, rev, out);
    return;
  }
  // Column scans run as row scans of the transposed planes, so every step reads and
  // writes contiguous lanes.
  std::vector<T> vt(nl * h * w), ot(nl * h * w);
  transpose_planes(vol, nl, h, w, vt.data());
  row_scan(vt.data(), nl, w, h, p1, p2, rev, ot.data());
  // Transposing with height and width exchanged restores the original layout.
  transpose_planes(ot.data(), nl, w, h, out);
}

template <class T>
void sgm_diag(const T* vol, size_t nl, size_t h, size_t w, T p1, T p2, long long dx, bool rev,
              T* out) {
  const size_t plane = h * w;
  if (h == 0 || w == 0 || nl == 0) return;
  const T big = T(1e9f);
  // `pp` holds the previous row shifted by one column. For dx > 0, column 2 finds the values of
  // column 1 there, so the step can treat the diagonal as a straight lane.
  std::vector<T> prev(nl * w), pp(nl * w), next(nl * w), mn(w);
  auto row_at = [&](size_t k) { return rev ? h - 1 - k : k; };
  const size_t r0 = row_at(0);
  for (size_t l = 0; l < nl; ++l)
    for (size_t x = 0; x < w; ++x) {
      const size_t at = l * plane + r0 * w + x;
      prev[l * w + x] = vol[at];
      out[at] = vol[at];
    }
  // The edge column whose diagonal predecessor would lie outside the grid: the first for dx > 0,
  // otherwise the last. Only the sign of dx matters.
  const size_t invalid = dx > 0 ? 0 : w - 1;
  for (size_t k = 1; k < h; ++k) {
    const size_t r = row_at(k);
    for (size_t l = 0; l < nl; ++l) {
      T* q = pp.data() + l * w;
      const T* p = prev.data() + l * w;
      if (dx > 0) {
        // A filler for the edge column, whose step result is replaced below. It could not be kept:
        // near 1e9 neighbouring floats are 64 apart, so a small cost would vanish in the sum.
        q[0] = big;
        for (size_t x = 1; x < w; ++x) q[x] = p[x - 1];
      } else {
        for (size_t x = 0; x + 1 < w; ++x) q[x] = p[x + 1];
        q[w - 1] = big;
      }
    }
    const T* cur = vol + r * w;
    step(pp.data(), cur, 1, plane, nl, w, p1, p2, mn.data(), next.data());
    // The column without predecessor starts afresh (its minimum counts as 0).
    for (size_t l = 0; l < nl; ++l) next[l * w + invalid] = cur[l * plane + invalid];
    for (size_t l = 0; l < nl; ++l)
      std::copy(next.begin() + (long)(l * w), next.begin() + (long)((l + 1) * w),
                out + l * plane + r * w);
    prev.swap(next);
  }
}

template <class T>
std::vector<T> sgm_aggregate(const T* vol, size_t nl, size_t h, size_t w, double p1d, double p2d,
                             bool eight) {
  const size_t n = nl * h * w;
  const T p1 = T(p1d), p2 = T(p2d);
  // `dir` is reused because each pass overwrites all of it before it is added.
  std::vector<T> acc(n, T(0)), dir(n);
  auto add = [&] {
    for (size_t i = 0; i < n; ++i) acc[i] += dir[i];
  };
  for (int axis : {1, 2})
    for (bool rev : {false, true}) {
      sgm_path(vol, nl, h, w, p1, p2, axis, rev, dir.data());
      add();
    }
  if (eight) {
    // Both shifts combined with both row orders cover the four diagonals, bringing the passes to
    // eight.
    for (long long dx : {1LL, -1LL})
      for (bool rev : {false, true}) {
        sgm_diag(vol, nl, h, w, p1, p2, dx, rev, dir.data());
        add();
      }
  }
  // Dividing by the number of passes keeps the result on the same scale with four directions or
  // eight.
  const T div = eight ? T(8.0) : T(4.0);
  for (auto& v : acc) v = v / div;
  return acc;
}

// The template bodies live in this source file, so other sources can link only against the types
// instantiated here, float and double.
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
