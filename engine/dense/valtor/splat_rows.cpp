// The splatting accumulator's weights, one offset at a time. Built without multiply-add
// contraction and without trapping arithmetic (see engine/CMakeLists.txt): the AVX2 and
// the portable builds give the same bits.
#include "dense/valtor/splat_rows.hpp"

namespace velmora::valtor::splat {

namespace {

// Shared body of both builds, forced inline so that each caller compiles it for its own
// instruction set. The output arrays must not overlap each other or the inputs (__restrict). w and
// wz are written for rejected points as well, so only k tells whether they may be used.
[[gnu::always_inline]] inline void weights(const Points& p, std::size_t n, int dx, int dy, long long W,
                                           long long H, std::int64_t* __restrict k, double* __restrict w,
                                           double* __restrict wz) {
  const double ox = dx + 0.5, oy = dy + 0.5;
  const float* __restrict u = p.u;
  const float* __restrict v = p.v;
  const std::int32_t* __restrict ci = p.ci;
  const std::int32_t* __restrict ri = p.ri;
  const float* __restrict zr = p.zr;
  for (std::size_t i = 0; i < n; ++i) {
    const long long c = (long long)ci[i] + dx, r = (long long)ri[i] + dy;
    // Plain & instead of && keeps the loop free of branches, which helps it vectorise; c and r are
    // 64-bit, so adding the offset cannot overflow.
    const bool in = (c >= 0) & (c < W) & (r >= 0) & (r < H);
    // The place in the own cell, exact in double.
    const double fx = (double)u[i] - (double)ci[i], fy = (double)v[i] - (double)ri[i];
    const double ex = fx - ox, ey = fy - oy;
    const double d2 = ex * ex + ey * ey;
    // With fx = fy = 0, offset (-1, 0) gives d2 = 0.25 + 0.25 = 0.5 and is kept, while offset (1,
    // 0) gives 2.25 + 0.25 = 2.5 and is dropped. A NaN d2 fails the comparison too.
    const bool ok = in & (d2 <= 2.0);
    // The floor caps the weight at 400, so a point right on a cell centre does not divide by zero.
    const double wi = 1.0 / (d2 < 0.0025 ? 0.0025 : d2);
    w[i] = wi;
    wz[i] = wi * (double)zr[i];
    k[i] = ok ? r * W + c : -1;
  }
}

// Where in = 0, u and v still receive the raw value, so they may be NaN, infinite or far off while
// the cell reads (0, 0).
[[gnu::always_inline]] inline void place(const double* __restrict x, const double* __restrict y, std::size_t n,
                                         double x0, double y1, double res, float* __restrict u,
                                         float* __restrict v, std::int32_t* __restrict ci,
                                         std::int32_t* __restrict ri, std::int32_t* __restrict in) {
  // |floor(t)| <= lim exactly when -lim <= t < lim + 1.
  constexpr double lim = 2147483647.0 - 2;
  for (std::size_t i = 0; i < n; ++i) {
    const float fu = (float)((x[i] - x0) / res), fv = (float)((y1 - y[i]) / res);
    const double du = fu, dv = fv;
    const bool ok = (du >= -lim) & (du < lim + 1) & (dv >= -lim) & (dv < lim + 1);
    // Converting NaN or an out-of-range double to int32 is undefined, so such positions become 0
    // before the cast.
    const double cu = ok ? du : 0.0, cv = ok ? dv : 0.0;
    std::int32_t c = (std::int32_t)cu, r = (std::int32_t)cv;  // toward zero, then floor
    // -0.25 truncates to 0, which is greater, so the cell becomes -1; -3.0 truncates to itself and
    // stays.
    c -= (double)c > cu ? 1 : 0;
    r -= (double)r > cv ? 1 : 0;
    u[i] = fu;
    v[i] = fv;
    ci[i] = c;
    ri[i] = r;
    in[i] = ok;
  }
}

#if defined(__x86_64__) || defined(__i386__)
[[gnu::target("avx2")]] void place_avx2(const double* x, const double* y, std::size_t n, double x0, double y1,
                                        double res, float* u, float* v, std::int32_t* ci, std::int32_t* ri,
                                        std::int32_t* in) {
  place(x, y, n, x0, y1, res, u, v, ci, ri, in);
}

[[gnu::target("avx2")]] void weights_avx2(const Points& p, std::size_t n, int dx, int dy, long long W, long long H,
                                          std::int64_t* k, double* w, double* wz) {
  weights(p, n, dx, dy, W, H, k, w, wz);
}
#endif

}  // namespace

void offset_weights(const Points& p, std::size_t n, int dx, int dy, long long W, long long H, std::int64_t* k,
                    double* w, double* wz, bool portable) {
#if defined(__x86_64__) || defined(__i386__)
  // The processor is asked once per process; portable = true bypasses the AVX2 path even where it
  // exists, so that the two builds can be compared.
  static const bool avx2 = __builtin_cpu_supports("avx2");
  if (!portable && avx2) return weights_avx2(p, n, dx, dy, W, H, k, w, wz);
#endif
  weights(p, n, dx, dy, W, H, k, w, wz);
}

void positions(const double* x, const double* y, std::size_t n, double x0, double y1, double res, float* u,
               float* v, std::int32_t* ci, std::int32_t* ri, std::int32_t* in, bool portable) {
#if defined(__x86_64__) || defined(__i386__)
  static const bool avx2 = __builtin_cpu_supports("avx2");
  if (!portable && avx2) return place_avx2(x, y, n, x0, y1, res, u, v, ci, ri, in);
#endif
  place(x, y, n, x0, y1, res, u, v, ci, ri, in);
}

}  // namespace velmora::valtor::splat
