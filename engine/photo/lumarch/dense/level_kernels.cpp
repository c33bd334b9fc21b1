/*
 * Projects runs of cells into a view and turns the samples of several views into one matching cost
 * per cell. A caller runs sample_view once per view to fill that view's rows of S and M, then
 * view_cost reads those rows, using M as a 0 or 1 weight. The AVX2 loops take eight cells at a
 * time and hand the last n % 8 to the portable loops, so one row can mix both forms. A change to
 * the arithmetic of one form therefore has to be made in the other, in the same order.
 */
#include "photo/lumarch/dense/level_kernels.hpp"

#include <immintrin.h>

#include <algorithm>
#include <cmath>

namespace velmora::lumarch {

namespace {

void sample_generic(const LevelView& v, size_t n, float* S, float* M) {
  const float* A0 = v.A0;
  const float* B0 = v.B0;
  const float* W0 = v.W0;
  for (size_t c = 0; c < n; ++c) {
    const float zc = 1.0f / (W0[c] + v.dwz);
    const float mx = (A0[c] + v.da) * zc + v.bx;
    const float my = (B0[c] + v.db) * zc + v.by;
    // Comparisons with NaN are false, so a NaN position is invalid. The test has to come before
    // the casts to int below, which are undefined for NaN and for values outside the int range.
    const bool ok = mx >= 2.5f && mx <= v.xhi && my >= 2.5f && my <= v.yhi;
    M[c] = ok ? 1.0f : 0.0f;
    if (ok) {
      // Three pixels inside every edge: the four neighbours are in the image.
      const int xi = (int)mx, yi = (int)my;
      // The fractions are the weights of the right and lower neighbours: mx = 3.25 gives xi = 3
      // and ax = 0.25, so column 3 weighs 0.75 and column 4 weighs 0.25.
      const float ax = mx - (float)xi, ay = my - (float)yi;
      const float* r0 = v.g + (size_t)yi * v.stride;
      const float* r1 = r0 + v.stride;
      S[c] = (1 - ay) * ((1 - ax) * r0[xi] + ax * r0[xi + 1]) +
             ay * ((1 - ax) * r1[xi] + ax * r1[xi + 1]);
    } else {
      S[c] = 0.0f;
    }
  }
}

// The pairs (p[i], p[i + 1]) and (p[j], p[j + 1]) in one vector.
__attribute__((target("avx2,fma"))) inline __m128 pair2(const float* p, int i, int j) {
  // Both loads move 8 bytes and need no alignment; the first clears the upper half, which the
  // second then fills.
  const __m128 lo = _mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p + i)));
  return _mm_loadh_pi(lo, reinterpret_cast<const __m64*>(p + j));
}

__attribute__((target("avx2,fma"))) void sample_avx2(const LevelView& v, size_t n, float* S,
                                                     float* M) {
  const __m256 one = _mm256_set1_ps(1.0f), lo = _mm256_set1_ps(2.5f);
  const __m256 dwz = _mm256_set1_ps(v.dwz), da = _mm256_set1_ps(v.da), db = _mm256_set1_ps(v.db);
  const __m256 bx = _mm256_set1_ps(v.bx), by = _mm256_set1_ps(v.by);
  const __m256 xhi = _mm256_set1_ps(v.xhi), yhi = _mm256_set1_ps(v.yhi);
  const __m256i stride = _mm256_set1_epi32((int)v.stride);
  // These pointers are the upper and lower neighbour rows. The loop declares vectors under the
  // same names further down, so the pair loads have to stay above those declarations.
  const float* top = v.g;
  const float* bot = v.g + v.stride;
  size_t c = 0;
  for (; c + 8 <= n; c += 8) {
    const __m256 zc = _mm256_div_ps(one, _mm256_add_ps(_mm256_loadu_ps(v.W0 + c), dwz));
    const __m256 mx =
        _mm256_add_ps(_mm256_mul_ps(_mm256_add_ps(_mm256_loadu_ps(v.A0 + c), da), zc), bx);
    const __m256 my =
        _mm256_add_ps(_mm256_mul_ps(_mm256_add_ps(_mm256_loadu_ps(v.B0 + c), db), zc), by);
    // Ordered comparisons give an all-zero lane for NaN, as in the portable test. Valid lanes are
    // all ones, which lets ok serve below as a blend selector and as a bit mask.
    const __m256 ok = _mm256_and_ps(
        _mm256_and_ps(_mm256_cmp_ps(mx, lo, _CMP_GE_OQ), _mm256_cmp_ps(mx, xhi, _CMP_LE_OQ)),
        _mm256_and_ps(_mm256_cmp_ps(my, lo, _CMP_GE_OQ), _mm256_cmp_ps(my, yhi, _CMP_LE_OQ)));
    if (_mm256_movemask_ps(ok) == 0) {
      // No valid lane: nothing is read (the image may be smaller than the margins).
      _mm256_storeu_ps(S + c, _mm256_setzero_ps());
      _mm256_storeu_ps(M + c, _mm256_setzero_ps());
      continue;
    }
    // Invalid lanes read the valid position (2.5, 2.5) and are cleared afterwards.
    const __m256 sx = _mm256_blendv_ps(lo, mx, ok), sy = _mm256_blendv_ps(lo, my, ok);
    const __m256i xi = _mm256_cvttps_epi32(sx), yi = _mm256_cvttps_epi32(sy);
    const __m256 ax = _mm256_sub_ps(sx, _mm256_cvtepi32_ps(xi));
    const __m256 ay = _mm256_sub_ps(sy, _mm256_cvtepi32_ps(yi));
    // Each lane's two neighbours along a row are read as one 64-bit pair (plain loads
    // beat the gather instructions here); lanes 0 1 4 5 go to ta, 2 3 6 7 to tb, so that
    // the shuffles below give them back in order.
    alignas(32) int at[8];
    // The offsets are computed in 32 bits, so yi * stride + xi has to fit an int; the portable
    // loop uses size_t instead.
    _mm256_store_si256(reinterpret_cast<__m256i*>(at),
                       _mm256_add_epi32(_mm256_mullo_epi32(yi, stride), xi));
    const __m256 ta = _mm256_insertf128_ps(_mm256_castps128_ps256(pair2(top, at[0], at[1])),
                                           pair2(top, at[4], at[5]), 1);
    const __m256 tb = _mm256_insertf128_ps(_mm256_castps128_ps256(pair2(top, at[2], at[3])),
                                           pair2(top, at[6], at[7]), 1);
    const __m256 ba = _mm256_insertf128_ps(_mm256_castps128_ps256(pair2(bot, at[0], at[1])),
                                           pair2(bot, at[4], at[5]), 1);
    const __m256 bb = _mm256_insertf128_ps(_mm256_castps128_ps256(pair2(bot, at[2], at[3])),
                                           pair2(bot, at[6], at[7]), 1);
    // The shuffles work within each 128-bit half. Even elements are the left neighbours and odd
    // ones the right: ta holds lanes 0 1 | 4 5 and tb 2 3 | 6 7, so the result runs 0 1 2 3 | 4 5
    // 6 7.
    const __m256 p00 = _mm256_shuffle_ps(ta, tb, _MM_SHUFFLE(2, 0, 2, 0));
    const __m256 p01 = _mm256_shuffle_ps(ta, tb, _MM_SHUFFLE(3, 1, 3, 1));
    const __m256 p10 = _mm256_shuffle_ps(ba, bb, _MM_SHUFFLE(2, 0, 2, 0));
    const __m256 p11 = _mm256_shuffle_ps(ba, bb, _MM_SHUFFLE(3, 1, 3, 1));
    const __m256 nx = _mm256_sub_ps(one, ax), ny = _mm256_sub_ps(one, ay);
    const __m256 top = _mm256_add_ps(_mm256_mul_ps(nx, p00), _mm256_mul_ps(ax, p01));
    const __m256 bot = _mm256_add_ps(_mm256_mul_ps(nx, p10), _mm256_mul_ps(ax, p11));
    const __m256 s = _mm256_add_ps(_mm256_mul_ps(ny, top), _mm256_mul_ps(ay, bot));
    // The mask turns an invalid lane into positive zero, the same bits the portable loop stores.
    _mm256_storeu_ps(S + c, _mm256_and_ps(s, ok));
    _mm256_storeu_ps(M + c, _mm256_and_ps(one, ok));
  }
  if (c < n) {
    // Only the per-cell pointers advance; the image, stride and bounds belong to the whole view.
    LevelView t = v;
    t.A0 += c;
    t.B0 += c;
    t.W0 += c;
    sample_generic(t, n - c, S + c, M + c);
  }
}

void cost_generic(const float* S, const float* M, size_t nv, size_t ld, size_t n, bool var,
                  float fallback, float* work, float* cost) {
  float* cnt = work;
  float* sum = work + n;
  float* t = work + 2 * n;
  // The three rows are accumulated into, so whatever an earlier call left in work has to be
  // cleared.
  std::fill(work, work + 3 * n, 0.0f);
  for (size_t v = 0; v < nv; ++v) {
    const float* s = S + v * ld;
    const float* m = M + v * ld;
    for (size_t c = 0; c < n; ++c) {
      cnt[c] += m[c];
      sum[c] += s[c] * m[c];
    }
  }
  // The mean overwrites the sums in place. The divisor is at least 1, so a cell without valid
  // samples gets 0 and not 0 / 0.
  float* mean = sum;
  for (size_t c = 0; c < n; ++c) mean[c] = sum[c] / std::max(cnt[c], 1.0f);
  for (size_t v = 0; v < nv; ++v) {
    const float* s = S + v * ld;
    const float* m = M + v * ld;
    if (var) {
      for (size_t c = 0; c < n; ++c) {
        // For an invalid view d is minus the mean, and the last factor m removes it from the
        // total.
        const float d = s[c] * m[c] - mean[c];
        t[c] += d * d * m[c];
      }
    } else {
      for (size_t c = 0; c < n; ++c) t[c] += std::fabs(s[c] * m[c] - mean[c]) * m[c];
    }
  }
  // Valid samples 1 and 5 have mean 3 and deviations of 2: the absolute form gives 4 / 2 = 2, the
  // squared form 8 / 2 = 4. A single sample would always deviate by 0 and look like a perfect
  // match, hence the fallback.
  for (size_t c = 0; c < n; ++c)
    cost[c] = cnt[c] >= 2.0f ? t[c] / std::max(cnt[c], 1.0f) : fallback;
}

__attribute__((target("avx2,fma"))) void cost_avx2(const float* S, const float* M, size_t nv,
                                                   size_t ld, size_t n, bool var, float fallback,
                                                   float* work, float* cost) {
  const __m256 one = _mm256_set1_ps(1.0f), two = _mm256_set1_ps(2.0f);
  const __m256 fb = _mm256_set1_ps(fallback);
  // Clearing the sign bit gives the same result as fabs.
  const __m256 absmask = _mm256_castsi256_ps(_mm256_set1_epi32(0x7fffffff));
  size_t c = 0;
  for (; c + 8 <= n; c += 8) {
    // The accumulators live in registers, so this loop leaves work untouched; only the tail call
    // uses it.
    __m256 cnt = _mm256_setzero_ps(), sum = _mm256_setzero_ps(), t = _mm256_setzero_ps();
    for (size_t v = 0; v < nv; ++v) {
      const __m256 m = _mm256_loadu_ps(M + v * ld + c);
      cnt = _mm256_add_ps(cnt, m);
      sum = _mm256_add_ps(sum, _mm256_mul_ps(_mm256_loadu_ps(S + v * ld + c), m));
    }
    // max(cnt, 1): cnt holds whole counts, never NaN.
    const __m256 den = _mm256_max_ps(cnt, one);
    const __m256 mean = _mm256_div_ps(sum, den);
    for (size_t v = 0; v < nv; ++v) {
      const __m256 m = _mm256_loadu_ps(M + v * ld + c);
      const __m256 d = _mm256_sub_ps(_mm256_mul_ps(_mm256_loadu_ps(S + v * ld + c), m), mean);
      const __m256 e = var ? _mm256_mul_ps(d, d) : _mm256_and_ps(d, absmask);
      t = _mm256_add_ps(t, _mm256_mul_ps(e, m));
    }
    const __m256 q = _mm256_div_ps(t, den);
    // The quotient is computed in all lanes, which is harmless as den is at least 1, and replaced
    // by the fallback where the count is below 2.
    _mm256_storeu_ps(cost + c, _mm256_blendv_ps(fb, q, _mm256_cmp_ps(cnt, two, _CMP_GE_OQ)));
  }
  // S and M move by c while ld stays, so each view's row is still found at the same spacing.
  if (c < n) cost_generic(S + c, M + c, nv, ld, n - c, var, fallback, work, cost + c);
}

}  // namespace

bool level_kernels_use_avx2() {
  // The processor is asked once, on the first call; initialisation of a local static is
  // thread-safe.
  static const bool yes = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  return yes;
}

void sample_view(const LevelView& v, size_t n, float* S, float* M, bool avx2) {
  // The flag is a request: without processor support the portable form runs, so callers may pass
  // true anywhere.
  if (avx2 && level_kernels_use_avx2())
    sample_avx2(v, n, S, M);
  else
    sample_generic(v, n, S, M);
}

void view_cost(const float* S, const float* M, size_t nv, size_t ld, size_t n, bool var,
               float fallback, float* work, float* cost, bool avx2) {
  if (avx2 && level_kernels_use_avx2())
    cost_avx2(S, M, nv, ld, n, var, fallback, work, cost);
  else
    cost_generic(S, M, nv, ld, n, var, fallback, work, cost);
}

}  // namespace velmora::lumarch
