// Voxel fusion's row arithmetic. Built without multiply-add contraction and without
// trapping arithmetic (see engine/CMakeLists.txt): the AVX2 and the portable builds give
// the same bits.
#include "dense/sorvil/fuse_rows.hpp"

#include <cmath>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace velmora::sorvil::rows {

namespace {

// Turns one image row's depths into world points and voxel indices, and finds the depth range that
// fusion uses to bound an image beforehand. Both entry points ask once whether the processor has
// AVX2 and then take the matching path. The point loop is one shared body built for both targets,
// while the range has a separate vector version that must agree with the plain one. No state is
// kept apart from that answer, and results go to the caller's arrays and references.
constexpr double kOff = 1048576.0;  // 2^20

// floor(t) + 2^20 where -2^20 <= t < 2^20 (toward zero, then one down where that rounded
// up), else 0 with ok = 0.
[[gnu::always_inline]] inline std::int32_t index_of(double t, std::int32_t& ok) {
  // A NaN fails both comparisons and so counts as outside.
  const bool in = (t >= -kOff) & (t < kOff);
  // Zero replaces an outside value before the cast, since converting a double that does not fit an
  // int32 is undefined.
  const double tc = in ? t : 0.0;
  std::int32_t i = (std::int32_t)tc;
  // For t = -1.5 the cast gives -1, which is above t, so it drops to -2 and the result is 1048574.
  i -= (double)i > tc ? 1 : 0;
  // And-ing keeps an earlier axis's failure, so one bad axis rejects the point.
  ok &= in;
  // Accepted values land in 0 to 2^21 - 1, which fits the 21 bits key_of gives each index.
  return i + (std::int32_t)kOff;
}

// The output arrays must not overlap each other or the inputs, as __restrict promises the
// compiler.
[[gnu::always_inline]] inline void points(const Cam& c, double ay, const double* __restrict ax,
                                         const double* __restrict z, int n, double voxel, double* __restrict P0,
                                         double* __restrict P1, double* __restrict P2, std::int32_t* __restrict q0,
                                         std::int32_t* __restrict q1, std::int32_t* __restrict q2,
                                         std::int32_t* __restrict ok) {
  const double r0 = c.R[0], r1 = c.R[1], r2 = c.R[2], r3 = c.R[3], r4 = c.R[4], r5 = c.R[5], r6 = c.R[6],
               r7 = c.R[7], r8 = c.R[8], c0 = c.C[0], c1 = c.C[1], c2 = c.C[2];
  for (int i = 0; i < n; ++i) {
    const double x0 = ax[i] * z[i], x1 = ay * z[i], x2 = z[i];
    const double p0 = c0 + ((r0 * x0 + r1 * x1) + r2 * x2);
    const double p1 = c1 + ((r3 * x0 + r4 * x1) + r5 * x2);
    // This sum is bracketed differently from the two above; regrouping any of them can change the
    // last bits of the result.
    const double p2 = c2 + (r6 * x0 + (r7 * x1 + r8 * x2));
    P0[i] = p0;
    P1[i] = p1;
    P2[i] = p2;
    std::int32_t k = 1;
    q0[i] = index_of(p0 / voxel, k);
    q1[i] = index_of(p1 / voxel, k);
    q2[i] = index_of(p2 / voxel, k);
    ok[i] = k;
  }
}

#if defined(__x86_64__) || defined(__i386__)
// Inlining the shared loop here lets the compiler use AVX2 for it, so this must run only after the
// processor check.
[[gnu::target("avx2")]] void points_avx2(const Cam& c, double ay, const double* ax, const double* z, int n,
                                         double voxel, double* P0, double* P1, double* P2, std::int32_t* q0,
                                         std::int32_t* q1, std::int32_t* q2, std::int32_t* ok) {
  points(c, ay, ax, z, n, voxel, P0, P1, P2, q0, q1, q2, ok);
}
#endif

}  // namespace

void voxel_points(const Cam& c, double ay, const double* ax, const double* z, int n, double voxel, double* P0,
                  double* P1, double* P2, std::int32_t* q0, std::int32_t* q1, std::int32_t* q2, std::int32_t* ok,
                  bool portable) {
#if defined(__x86_64__) || defined(__i386__)
  static const bool avx2 = __builtin_cpu_supports("avx2");
  // Setting portable forces the plain build even where AVX2 exists.
  if (!portable && avx2) return points_avx2(c, ay, ax, z, n, voxel, P0, P1, P2, q0, q1, q2, ok);
#endif
  points(c, ay, ax, z, n, voxel, P0, P1, P2, q0, q1, q2, ok);
}

namespace {

void range_plain(const std::uint8_t* m, const float* d, int n, float& lo, float& hi) {
  float l = lo, h = hi;
  for (int c = 0; c < n; ++c) {
    // A masked-out pixel stands in as the running value itself, so the comparison leaves it
    // unchanged; a NaN depth also compares false.
    const float x = m[c] ? d[c] : l;
    l = x < l ? x : l;
    const float y = m[c] ? d[c] : h;
    h = y > h ? y : h;
  }
  lo = l, hi = h;
}

#if defined(__x86_64__) || defined(__i386__)
// Eight pixels a step: a masked-out pixel counts as +inf for the least and -inf for the
// greatest; min and max keep the running value where the depth is not a number.
[[gnu::target("avx2")]] void range_avx2(const std::uint8_t* m, const float* d, int n, float& lo, float& hi) {
  __m256 l = _mm256_set1_ps(INFINITY), h = _mm256_set1_ps(-INFINITY);
  const __m256 pinf = l, ninf = h;
  int c = 0;
  for (; c + 8 <= n; c += 8) {
    const __m256i mb = _mm256_cvtepu8_epi32(_mm_loadl_epi64((const __m128i*)(m + c)));
    const __m256 off = _mm256_castsi256_ps(_mm256_cmpeq_epi32(mb, _mm256_setzero_si256()));
    const __m256 x = _mm256_loadu_ps(d + c);
    // The running value must stay the second operand, because min and max return that one when
    // either is NaN.
    l = _mm256_min_ps(_mm256_blendv_ps(x, pinf, off), l);
    h = _mm256_max_ps(_mm256_blendv_ps(x, ninf, off), h);
  }
  alignas(32) float lv[8], hv[8];
  _mm256_store_ps(lv, l);
  _mm256_store_ps(hv, h);
  float rl = lo, rh = hi;
  for (int a = 0; a < 8; ++a) rl = lv[a] < rl ? lv[a] : rl, rh = hv[a] > rh ? hv[a] : rh;
  // The up to seven pixels left over go through the plain loop: with n = 19, two steps cover 16
  // and three remain.
  range_plain(m + c, d + c, n - c, rl, rh);
  lo = rl, hi = rh;
}
#endif

}  // namespace

// The bounds are widened, not reset, so a caller can seed them with +inf and -inf and pass row
// after row; a fully masked row changes nothing.
void depth_range(const std::uint8_t* mask, const float* depth, int n, float& lo, float& hi) {
#if defined(__x86_64__) || defined(__i386__)
  static const bool avx2 = __builtin_cpu_supports("avx2");
  if (avx2) return range_avx2(mask, depth, n, lo, hi);
#endif
  range_plain(mask, depth, n, lo, hi);
}

}  // namespace velmora::sorvil::rows
