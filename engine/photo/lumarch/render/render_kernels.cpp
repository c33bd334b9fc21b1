/*
 * Row kernels for rendering: project ground cells into a photograph, blend photographs into a
 * running weighted sum, and widen coordinate bounds. Each public function picks an AVX2 routine
 * when the caller allows it and the processor has it, and a scalar one otherwise. The AVX2
 * routines take eight cells at a time and hand the remaining cells to the scalar code, so both
 * must compute the same formulas. Rows belong to the caller and are updated in place; blending
 * builds on what earlier calls left in them.
 */
#include "photo/lumarch/render/render_kernels.hpp"

#include <immintrin.h>

#include <algorithm>
#include <cmath>

namespace velmora::lumarch {

namespace {

// One cell; returns (valid before the support test) | (valid after it) << 1.
inline int project_cell(const ProjectParams& p, const ProjectRow& r, int c) {
  // Offsets from the camera centre. The sums below run down the matrix columns (r00, r10, r20),
  // which applies the transpose of r to the offset.
  const float dX = r.X[c] - p.Cx, dY = r.Y[c] - p.Cy, dZ = r.Z[c] - p.Cz;
  const float xc = p.r00 * dX + p.r10 * dY + p.r20 * dZ;
  const float yc = p.r01 * dX + p.r11 * dY + p.r21 * dZ;
  const float z = p.r02 * dX + p.r12 * dY + p.r22 * dZ;
  // There is no early exit for a z of zero or below: the outputs are written anyway, and the cell
  // is ruled out by the z > 1 test in `ok`.
  const float q = p.fi / z;
  const float u = xc * q + p.cxi, v = yc * q + p.cyi;
  const float hgt = -dZ;
  const float s2 = dX * dX + dY * dY;
  // Horizontal distance over height, with the height held at 1 or more: offsets 3 and 4 at height
  // 10 give 0.5, at height 0.2 they give 5.
  r.tan[c] = std::sqrt(s2) / (hgt < 1.0f ? 1.0f : hgt);
  // Plain & evaluates every test without branching. A NaN fails its comparison, so such a cell
  // ends up invalid.
  int ok = (z > 1.0f) & (u > p.lo_u) & (u < p.hi_u) & (v > p.lo_v) & (v < p.hi_v);
  // Squared distance against glim times the height: offsets 3, 4 and -10 give 125, which passes
  // when glim is at least 12.5.
  if (p.limit) ok &= (int)(s2 + dZ * dZ <= p.glim * std::max(-dZ, 0.001f));
  const int fin = ok & (int)(r.sup[c] != 0);
  r.ok[c] = (std::uint8_t)fin;
  const float du = u - p.cxi, dv = v - p.cyi;
  const float rv = (du * du + dv * dv) * p.k_rr;
  // `rr` holds three interleaved values per cell with xy and one without, so its stride must match
  // what the reader of the row expects.
  if (p.xy) {
    r.rr[3 * c] = rv;
    r.rr[3 * c + 1] = du * p.kx;
    r.rr[3 * c + 2] = dv * p.ky;
  } else {
    r.rr[c] = rv;
  }
  if (p.occ) {
    r.zc[c] = z;
    r.ox[c] = u * p.so - 0.5f;
    r.oy[c] = v * p.so - 0.5f;
  }
  // Scale, then shift by half a pixel: u = 101 at scale 0.5 gives 50.
  r.mx[c] = u * p.sc - 0.5f;
  r.my[c] = v * p.sc - 0.5f;
  // 3 is a valid cell with support, 1 a valid cell without it, 0 an invalid one.
  return ok | (fin << 1);
}

// Starts at any cell and adds to a count already begun, which is how the AVX2 path finishes its
// tail.
ProjectCount project_generic(const ProjectParams& p, const ProjectRow& r, int c, int n,
                             ProjectCount k) {
  for (; c < n; ++c) {
    const int g = project_cell(p, r, c);
    k.valid += g & 1;
    if (g & 2) {
      // c1 <= c0 means that no usable cell has been met, so c0 is set once and c1 keeps moving.
      // Usable cells 3 and 7 give the range 3 to 8, end excluded; cells in between may still be
      // unusable, so `ok` must be consulted.
      if (k.c1 <= k.c0) k.c0 = c;
      k.c1 = c + 1;
    }
  }
  return k;
}

// Eight mask bits as eight bytes of 0 or 1.
constexpr std::uint64_t spread(unsigned m) {
  // Bit b becomes byte b: m = 5 gives 0x10001, stored on little-endian x86 as the bytes 1, 0, 1
  // and five zeros.
  std::uint64_t v = 0;
  for (int b = 0; b < 8; ++b)
    if (m & (1u << b)) v |= (std::uint64_t)1 << (8 * b);
  return v;
}
struct SpreadTable {
  std::uint64_t v[256];
  constexpr SpreadTable() : v() {
    for (unsigned m = 0; m < 256; ++m) v[m] = spread(m);
  }
};
constexpr SpreadTable kSpread;

// Vector form of project_cell. A formula changed in one must be changed in the other, or cells of
// the same row would differ between the blocks and the tail.
__attribute__((target("avx2"))) ProjectCount project_avx2(const ProjectParams& p,
                                                          const ProjectRow& r, int n) {
  const __m256 Cx = _mm256_set1_ps(p.Cx), Cy = _mm256_set1_ps(p.Cy), Cz = _mm256_set1_ps(p.Cz);
  const __m256 r00 = _mm256_set1_ps(p.r00), r01 = _mm256_set1_ps(p.r01),
               r02 = _mm256_set1_ps(p.r02), r10 = _mm256_set1_ps(p.r10),
               r11 = _mm256_set1_ps(p.r11), r12 = _mm256_set1_ps(p.r12),
               r20 = _mm256_set1_ps(p.r20), r21 = _mm256_set1_ps(p.r21),
               r22 = _mm256_set1_ps(p.r22);
  const __m256 fi = _mm256_set1_ps(p.fi), cxi = _mm256_set1_ps(p.cxi), cyi = _mm256_set1_ps(p.cyi);
  const __m256 lo_u = _mm256_set1_ps(p.lo_u), hi_u = _mm256_set1_ps(p.hi_u);
  const __m256 lo_v = _mm256_set1_ps(p.lo_v), hi_v = _mm256_set1_ps(p.hi_v);
  const __m256 k_rr = _mm256_set1_ps(p.k_rr), kx = _mm256_set1_ps(p.kx), ky = _mm256_set1_ps(p.ky);
  const __m256 sc = _mm256_set1_ps(p.sc), so = _mm256_set1_ps(p.so), glim = _mm256_set1_ps(p.glim);
  const __m256 one = _mm256_set1_ps(1.0f), half = _mm256_set1_ps(0.5f);
  const __m256 k001 = _mm256_set1_ps(0.001f), sign = _mm256_set1_ps(-0.0f);
  ProjectCount k;
  int c = 0;
  for (; c + 8 <= n; c += 8) {
    const __m256 dX = _mm256_sub_ps(_mm256_loadu_ps(r.X + c), Cx);
    const __m256 dY = _mm256_sub_ps(_mm256_loadu_ps(r.Y + c), Cy);
    const __m256 dZ = _mm256_sub_ps(_mm256_loadu_ps(r.Z + c), Cz);
    const __m256 xc = _mm256_add_ps(_mm256_add_ps(_mm256_mul_ps(r00, dX), _mm256_mul_ps(r10, dY)),
                                    _mm256_mul_ps(r20, dZ));
    const __m256 yc = _mm256_add_ps(_mm256_add_ps(_mm256_mul_ps(r01, dX), _mm256_mul_ps(r11, dY)),
                                    _mm256_mul_ps(r21, dZ));
    const __m256 z = _mm256_add_ps(_mm256_add_ps(_mm256_mul_ps(r02, dX), _mm256_mul_ps(r12, dY)),
                                   _mm256_mul_ps(r22, dZ));
    const __m256 q = _mm256_div_ps(fi, z);
    const __m256 u = _mm256_add_ps(_mm256_mul_ps(xc, q), cxi);
    const __m256 v = _mm256_add_ps(_mm256_mul_ps(yc, q), cyi);
    // Flipping the sign bit negates dZ, giving the height of the camera above the cell.
    const __m256 hgt = _mm256_xor_ps(dZ, sign);
    const __m256 s2 = _mm256_add_ps(_mm256_mul_ps(dX, dX), _mm256_mul_ps(dY, dY));
    // max(a, b) here is (a > b ? a : b), as x < 1 ? 1 : x and std::max(x, 0.001) are.
    _mm256_storeu_ps(r.tan + c, _mm256_div_ps(_mm256_sqrt_ps(s2), _mm256_max_ps(one, hgt)));
    __m256 ok = _mm256_and_ps(
        _mm256_and_ps(
            _mm256_cmp_ps(z, one, _CMP_GT_OQ),
            _mm256_and_ps(_mm256_cmp_ps(u, lo_u, _CMP_GT_OQ), _mm256_cmp_ps(u, hi_u, _CMP_LT_OQ))),
        _mm256_and_ps(_mm256_cmp_ps(v, lo_v, _CMP_GT_OQ), _mm256_cmp_ps(v, hi_v, _CMP_LT_OQ)));
    if (p.limit) {
      const __m256 d2 = _mm256_add_ps(s2, _mm256_mul_ps(dZ, dZ));
      ok = _mm256_and_ps(
          ok, _mm256_cmp_ps(d2, _mm256_mul_ps(glim, _mm256_max_ps(k001, hgt)), _CMP_LE_OQ));
    }
    const __m128i s8 = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(r.sup + c));
    const __m256i s32 = _mm256_cvtepu8_epi32(s8);
    // All ones where the support is 0. The andnot below therefore keeps the valid cells that have
    // support.
    const __m256 sz = _mm256_castsi256_ps(_mm256_cmpeq_epi32(s32, _mm256_setzero_si256()));
    const unsigned m0 = (unsigned)_mm256_movemask_ps(ok);
    const unsigned m1 = (unsigned)_mm256_movemask_ps(_mm256_andnot_ps(sz, ok));
    const std::uint64_t bytes = kSpread.v[m1];
    __builtin_memcpy(r.ok + c, &bytes, 8);
    k.valid += __builtin_popcount(m0);
    // Counting leading or trailing zeros is undefined for 0, hence the test. With c = 16 and bits
    // 3 and 5 set, c0 becomes 16 + 3 = 19 and c1 becomes 16 + 32 - 26 = 22.
    if (m1) {
      if (k.c1 <= k.c0) k.c0 = c + __builtin_ctz(m1);
      k.c1 = c + 32 - __builtin_clz(m1);
    }
    const __m256 du = _mm256_sub_ps(u, cxi), dv = _mm256_sub_ps(v, cyi);
    const __m256 rv =
        _mm256_mul_ps(_mm256_add_ps(_mm256_mul_ps(du, du), _mm256_mul_ps(dv, dv)), k_rr);
    if (p.xy) {
      // The three values of a cell must lie side by side, so the registers are spilled and
      // interleaved one by one.
      alignas(32) float a[8], b[8], d[8];
      _mm256_store_ps(a, rv);
      _mm256_store_ps(b, _mm256_mul_ps(du, kx));
      _mm256_store_ps(d, _mm256_mul_ps(dv, ky));
      float* o = r.rr + 3 * c;
      for (int j = 0; j < 8; ++j) {
        o[3 * j] = a[j];
        o[3 * j + 1] = b[j];
        o[3 * j + 2] = d[j];
      }
    } else {
      _mm256_storeu_ps(r.rr + c, rv);
    }
    if (p.occ) {
      _mm256_storeu_ps(r.zc + c, z);
      _mm256_storeu_ps(r.ox + c, _mm256_sub_ps(_mm256_mul_ps(u, so), half));
      _mm256_storeu_ps(r.oy + c, _mm256_sub_ps(_mm256_mul_ps(v, so), half));
    }
    _mm256_storeu_ps(r.mx + c, _mm256_sub_ps(_mm256_mul_ps(u, sc), half));
    _mm256_storeu_ps(r.my + c, _mm256_sub_ps(_mm256_mul_ps(v, sc), half));
  }
  // For n = 19 the blocks cover cells 0 to 15 and this call does 16 to 18, carrying on with the
  // same count and range.
  return project_generic(p, r, c, n, k);
}

void widen_generic(const float* X, const float* Y, const float* Z, int c, int n, float lo[3],
                   float hi[3]) {
  // The bounds are widened, not reset, so the caller must start them off. Comparisons with NaN are
  // false, so such a coordinate leaves them alone.
  const float* v[3] = {X, Y, Z};
  for (int k = 0; k < 3; ++k)
    for (int j = c; j < n; ++j) {
      const float x = v[k][j];
      lo[k] = x < lo[k] ? x : lo[k];
      hi[k] = x > hi[k] ? x : hi[k];
    }
}

__attribute__((target("avx2"))) void widen_avx2(const float* X, const float* Y, const float* Z,
                                                int n, float lo[3], float hi[3]) {
  const float* v[3] = {X, Y, Z};
  // Declared outside the loop because the tail call needs its final value, which is the same for
  // all three axes.
  int c = 0;
  for (int k = 0; k < 3; ++k) {
    // min(x, acc) and max(x, acc) give acc where x is not a number.
    __m256 l = _mm256_set1_ps(lo[k]), h = _mm256_set1_ps(hi[k]);
    for (c = 0; c + 8 <= n; c += 8) {
      const __m256 x = _mm256_loadu_ps(v[k] + c);
      l = _mm256_min_ps(x, l);
      h = _mm256_max_ps(x, h);
    }
    alignas(32) float a[8], b[8];
    _mm256_store_ps(a, l);
    _mm256_store_ps(b, h);
    // Folds the eight lanes into one bound. The lanes started from lo and hi, so a row shorter
    // than eight cells changes nothing here.
    for (int j = 0; j < 8; ++j) {
      lo[k] = std::min(lo[k], a[j]);
      hi[k] = std::max(hi[k], b[j]);
    }
  }
  widen_generic(X, Y, Z, c, n, lo, hi);
}

inline void soft_max_cell(const SoftMaxRow& r, int c) {
  // Without a valid sample nothing changes. Otherwise one of the two exponents is 0: the
  // larger log-weight keeps weight 1 and the other side is scaled by exp(−|difference|),
  // which is 0 far below the float range (the first photograph of a cell against NEG).
  if (!r.ok[c]) return;
  // Stops at 255, so further photographs still blend but no longer raise the count.
  if (r.cnt[c] < 255) ++r.cnt[c];
  // The smaller the slope, the larger the weight: with tau = 0.1 a tan of 0.2 gives -2 and a tan
  // of 0.1 gives -1. tau must not be zero.
  const float lw = -r.tan[c] / r.tau;
  float so, wf;
  // `lm` is the greatest log-weight so far, and the sums are kept relative to it. A new -2 against
  // -1 enters with weight exp(-1), about 0.37; a new -1 against -2 enters with 1 and shrinks the
  // old sums by 0.37.
  if (lw <= r.lm[c]) {
    so = 1.0f;
    const float e = lw - r.lm[c];
    wf = e < -150.0f ? 0.0f : std::exp(e);
  } else {
    const float e = r.lm[c] - lw;
    so = e < -150.0f ? 0.0f : std::exp(e);
    wf = 1.0f;
    r.lm[c] = lw;
  }
  float* a = r.acc + 3 * c;
  // Colours in `fixed` are used as they are; the gain g applies only to the byte samples.
  if (r.fixed) {
    for (int ch = 0; ch < 3; ++ch) a[ch] = a[ch] * so + r.fixed[3 * c + ch] * wf;
  } else {
    for (int ch = 0; ch < 3; ++ch) a[ch] = a[ch] * so + ((float)r.samp[3 * c + ch] * r.g) * wf;
  }
  // Scaled by the same factors as the colours, so acc / ws stays the weighted mean whichever side
  // was rescaled.
  r.ws[c] = r.ws[c] * so + wf;
}

void soft_max_generic(const SoftMaxRow& r, int c, int n) {
  for (; c < n; ++c) soft_max_cell(r, c);
}

// Eight cells' colours, 24 floats, from bytes times g.
__attribute__((target("avx2"))) inline void colours8(const SoftMaxRow& r, int c, __m256 v[3]) {
  if (r.fixed) {
    for (int k = 0; k < 3; ++k) v[k] = _mm256_loadu_ps(r.fixed + 3 * c + 8 * k);
    return;
  }
  const __m256 g = _mm256_set1_ps(r.g);
  for (int k = 0; k < 3; ++k) {
    // Reads exactly 8 bytes, so the three rounds take the 24 bytes of these eight cells and
    // nothing beyond.
    const __m128i b = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(r.samp + 3 * c + 8 * k));
    v[k] = _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(b)), g);
  }
}

__attribute__((target("avx2"))) void soft_max_avx2(const SoftMaxRow& r, int n) {
  const __m256 sign = _mm256_set1_ps(-0.0f), tau = _mm256_set1_ps(r.tau);
  const __m256 one = _mm256_set1_ps(1.0f);
  // Each cell's factor spread over its three channels.
  const __m256i i0 = _mm256_setr_epi32(0, 0, 0, 1, 1, 1, 2, 2);
  // The middle register begins at float 8, the third channel of cell 2, then holds cells 3 and 4
  // whole and the first channel of cell 5.
  const __m256i i1 = _mm256_setr_epi32(2, 3, 3, 3, 4, 4, 4, 5);
  const __m256i i2 = _mm256_setr_epi32(5, 5, 6, 6, 6, 7, 7, 7);
  int c = 0;
  for (; c + 8 <= n; c += 8) {
    std::uint64_t okb;
    __builtin_memcpy(&okb, r.ok + c, 8);
    // Eight invalid cells leave the row untouched, so the block is skipped.
    if (!okb) continue;
    const __m256i o32 = _mm256_cvtepu8_epi32(_mm_cvtsi64_si128((long long)okb));
    const __m256 valid =
        _mm256_castsi256_ps(_mm256_cmpgt_epi32(o32, _mm256_setzero_si256()));  // ok != 0
    const __m256 lw = _mm256_div_ps(_mm256_xor_ps(_mm256_loadu_ps(r.tan + c), sign), tau);
    const __m256 lm = _mm256_loadu_ps(r.lm + c);
    const __m256 le = _mm256_cmp_ps(lw, lm, _CMP_LE_OQ);
    // Smaller log-weight minus larger one, so the exponent is at most 0 and exp cannot overflow.
    const __m256 e = _mm256_blendv_ps(_mm256_sub_ps(lm, lw), _mm256_sub_ps(lw, lm), le);
    alignas(32) float ea[8], xa[8];
    _mm256_store_ps(ea, e);
    const unsigned vm = (unsigned)_mm256_movemask_ps(valid);
    for (int j = 0; j < 8; ++j) {
      xa[j] = 0.0f;
      if ((vm >> j) & 1) {
        // The exponential goes through std::exp lane by lane, with the same cut-off as
        // soft_max_cell, and only for valid cells.
        xa[j] = ea[j] < -150.0f ? 0.0f : std::exp(ea[j]);
        if (r.cnt[c + j] < 255) ++r.cnt[c + j];
      }
    }
    const __m256 x = _mm256_load_ps(xa);
    // Where the new weight is not larger, the old sums keep factor 1 and the new sample gets x;
    // elsewhere the roles swap.
    const __m256 so = _mm256_blendv_ps(x, one, le), wf = _mm256_blendv_ps(one, x, le);
    // The stored maximum moves only in cells that are valid and whose new weight is larger.
    _mm256_storeu_ps(r.lm + c, _mm256_blendv_ps(lm, lw, _mm256_andnot_ps(le, valid)));
    const __m256 ws = _mm256_loadu_ps(r.ws + c);
    _mm256_storeu_ps(r.ws + c,
                     _mm256_blendv_ps(ws, _mm256_add_ps(_mm256_mul_ps(ws, so), wf), valid));
    __m256 col[3];
    colours8(r, c, col);
    const __m256i idx[3] = {i0, i1, i2};
    for (int k = 0; k < 3; ++k) {
      float* ap = r.acc + 3 * c + 8 * k;
      const __m256 a = _mm256_loadu_ps(ap);
      const __m256 sk = _mm256_permutevar8x32_ps(so, idx[k]);
      const __m256 wk = _mm256_permutevar8x32_ps(wf, idx[k]);
      const __m256 vk = _mm256_permutevar8x32_ps(valid, idx[k]);
      const __m256 nv = _mm256_add_ps(_mm256_mul_ps(a, sk), _mm256_mul_ps(col[k], wk));
      // Invalid cells get their old colour written back, so whatever was computed for them has no
      // effect.
      _mm256_storeu_ps(ap, _mm256_blendv_ps(a, nv, vk));
    }
  }
  soft_max_generic(r, c, n);
}

}  // namespace

void soft_max_row(const SoftMaxRow& r, int n, bool avx2) {
  // The flag is a request: true still falls back to scalar code on a processor without AVX2, and
  // false forces the scalar path.
  if (avx2 && render_kernels_use_avx2())
    soft_max_avx2(r, n);
  else
    soft_max_generic(r, 0, n);
}

void widen_bounds(const float* X, const float* Y, const float* Z, int n, float lo[3], float hi[3],
                  bool avx2) {
  if (avx2 && render_kernels_use_avx2())
    widen_avx2(X, Y, Z, n, lo, hi);
  else
    widen_generic(X, Y, Z, 0, n, lo, hi);
}

bool render_kernels_use_avx2() {
  // The processor is asked once; later calls reuse the answer, and C++ makes this first
  // initialisation safe across threads.
  static const bool yes = __builtin_cpu_supports("avx2");
  return yes;
}

ProjectCount project_row(const ProjectParams& p, const ProjectRow& r, int n, bool avx2) {
  if (avx2 && render_kernels_use_avx2()) return project_avx2(p, r, n);
  // Begins at cell 0 with a fresh count, so results do not add up across rows.
  return project_generic(p, r, 0, n, ProjectCount{});
}

}  // namespace velmora::lumarch
