// The depth checks' row arithmetic. Built without multiply-add contraction (see
// engine/CMakeLists.txt): the AVX2 and the portable builds give the same bits.
//
// A row is handled in up to four passes over its candidate pixels, per source:
//   1. (vector) project the pixel's point into the source, test the bounds, round the
//      position half to even;
//   2. (scalar) look the source depth and the source's ray factors up at that position;
//   3. (vector) carry the source's point back into the reference and count the pixel as
//      agreeing or not where the squared length decides;
//   4. (scalar, only where some pixel is left) decide the rest, near the limit or not
//      finite, as the one-pixel form does.
// The arithmetic of every value is the one-pixel form's: a camera's world point is
// C + R x with R's rows summed as ((r0 x0 + r1 x1) + r2 x2) for x and y and as
// (r0 x0 + (r1 x1 + r2 x2)) for z; a projection is R^T (P - C) summed left to right, then
// fx y0 / y2 + cx.
#include "dense/sorvil/check_rows.hpp"

#include <cfloat>
#include <algorithm>
#include <cmath>

namespace velmora::sorvil::rows {

bool below(double dx, double dy, double tol, bool strict) {
  if (!(tol >= 0)) return false;
  const double s = dx * dx + dy * dy, t2 = tol * tol;
  if (std::isfinite(s) && std::abs(s - t2) > 1e-9 * t2) return s < t2;
  const double e = std::hypot(dx, dy);
  return strict ? e < tol : e <= tol;
}

namespace {

// Row buffers, one slot per candidate pixel.
struct Scratch {
  std::vector<int> col;
  std::vector<std::int32_t> xi, yi, ok, und;
  std::vector<double> xd, z, ax, P0, P1, P2, zs, ds, sa, sb, ex, ey, n1, n2;
  explicit Scratch(size_t w)
      : col(w), xi(w), yi(w), ok(w), und(w), xd(w), z(w), ax(w), P0(w), P1(w), P2(w), zs(w), ds(w), sa(w),
        sb(w), ex(w), ey(w), n1(w), n2(w) {}
};

// 2^52 + 2^51: adding and subtracting it rounds a value of 0 ... 2^51 half to even (in the
// default rounding mode) as nearbyint does.
constexpr double kRound = 6755399441055744.0;

// The world points of the row's candidates: C + R (ax z, ay z, z).
[[gnu::always_inline]] inline void back_project(const Cam& c, double ay, const double* __restrict ax,
                                               const double* __restrict z, double* __restrict P0,
                                               double* __restrict P1, double* __restrict P2, int n) {
  const double r0 = c.R[0], r1 = c.R[1], r2 = c.R[2], r3 = c.R[3], r4 = c.R[4], r5 = c.R[5], r6 = c.R[6],
               r7 = c.R[7], r8 = c.R[8], c0 = c.C[0], c1 = c.C[1], c2 = c.C[2];
  for (int i = 0; i < n; ++i) {
    const double x0 = ax[i] * z[i], x1 = ay * z[i], x2 = z[i];
    P0[i] = c0 + ((r0 * x0 + r1 * x1) + r2 * x2);
    P1[i] = c1 + ((r3 * x0 + r4 * x1) + r5 * x2);
    P2[i] = c2 + (r6 * x0 + (r7 * x1 + r8 * x2));
  }
}

// Pass 1: the source's depth along the ray (zs), whether the source sees the point (ok:
// lo <= u < umax, lo <= v < vmax and zs > 0.5) and the position rounded half to even
// (xi, yi; 0 where unseen).
[[gnu::always_inline]] inline void to_source(const Cam& c, double lo, double umax, double vmax,
                                            const double* __restrict P0, const double* __restrict P1,
                                            const double* __restrict P2, double* __restrict zs,
                                            std::int32_t* __restrict xi, std::int32_t* __restrict yi,
                                            std::int32_t* __restrict okv, int n) {
  const double r0 = c.R[0], r1 = c.R[1], r2 = c.R[2], r3 = c.R[3], r4 = c.R[4], r5 = c.R[5], r6 = c.R[6],
               r7 = c.R[7], r8 = c.R[8], c0 = c.C[0], c1 = c.C[1], c2 = c.C[2];
  const double fx = c.fx, fy = c.fy, cx = c.cx, cy = c.cy;
  for (int i = 0; i < n; ++i) {
    const double d0 = P0[i] - c0, d1 = P1[i] - c1, d2 = P2[i] - c2;
    const double y0 = (r0 * d0 + r3 * d1) + r6 * d2;
    const double y1 = (r1 * d0 + r4 * d1) + r7 * d2;
    const double y2 = (r2 * d0 + r5 * d1) + r8 * d2;
    const double u = fx * y0 / y2 + cx, v = fy * y1 / y2 + cy;
    const bool ok = (y2 > 0.5) & (u >= lo) & (v >= lo) & (u < umax) & (v < vmax);
    zs[i] = y2;
    const double ru = ok ? (u + kRound) - kRound : 0.0, rv = ok ? (v + kRound) - kRound : 0.0;
    xi[i] = (std::int32_t)ru;
    yi[i] = (std::int32_t)rv;
    okv[i] = ok;
  }
}

// Pass 2: the source depth and ray factors at the rounded positions; the depth is 0 where
// the source does not see the point (whose position is then the corner pixel).
[[gnu::always_inline]] inline void look_up(const Source& s, const std::int32_t* __restrict xi,
                                          const std::int32_t* __restrict yi, const std::int32_t* __restrict ok,
                                          double* __restrict ds, double* __restrict sa, double* __restrict sb,
                                          int n) {
  const float* d = s.d;
  const size_t stride = s.stride;
  const double* ax = s.cam.ax;
  const double* ay = s.cam.ay;
  for (int i = 0; i < n; ++i) {
    const double v = d[(size_t)yi[i] * stride + (size_t)xi[i]];
    ds[i] = ok[i] ? v : 0.0;
    sa[i] = ax[xi[i]];
    sb[i] = ay[yi[i]];
  }
}

// Pass 3: the source's point (C + R (sa ds, sb ds, ds)) projected into the reference and
// its offset (ex, ey) from the pixel. A pixel whose source depth is positive (and, for
// `Geo`, agrees with zs within depth_tol) counts into n1 (within the limit) or n2 (beyond
// it) where its squared length decides, else is marked undecided (und); returns whether
// any is.
template <bool Geo>
[[gnu::always_inline]] inline bool back_to_ref(const Cam& s, const Cam& r, double yd, double tol,
                                              double depth_tol, const double* __restrict xd,
                                              const double* __restrict zs, const double* __restrict ds,
                                              const double* __restrict sa, const double* __restrict sb,
                                              double* __restrict ex, double* __restrict ey,
                                              double* __restrict n1, double* __restrict n2,
                                              std::int32_t* __restrict und, int n) {
  const double s0 = s.R[0], s1 = s.R[1], s2 = s.R[2], s3 = s.R[3], s4 = s.R[4], s5 = s.R[5], s6 = s.R[6],
               s7 = s.R[7], s8 = s.R[8], sc0 = s.C[0], sc1 = s.C[1], sc2 = s.C[2];
  const double r0 = r.R[0], r1 = r.R[1], r2 = r.R[2], r3 = r.R[3], r4 = r.R[4], r5 = r.R[5], r6 = r.R[6],
               r7 = r.R[7], r8 = r.R[8], rc0 = r.C[0], rc1 = r.C[1], rc2 = r.C[2];
  const double fx = r.fx, fy = r.fy, cx = r.cx, cy = r.cy;
  const double t2 = tol * tol, near = 1e-9 * t2;
  // A limit that is not a number >= 0 leaves every pixel undecided.
  const bool tol_ok = tol >= 0;
  std::int32_t any = 0;
  for (int i = 0; i < n; ++i) {
    const double d = ds[i];
    const double x0 = sa[i] * d, x1 = sb[i] * d, x2 = d;
    const double q0 = sc0 + ((s0 * x0 + s1 * x1) + s2 * x2);
    const double q1 = sc1 + ((s3 * x0 + s4 * x1) + s5 * x2);
    const double q2 = sc2 + (s6 * x0 + (s7 * x1 + s8 * x2));
    const double d0 = q0 - rc0, d1 = q1 - rc1, d2 = q2 - rc2;
    const double y0 = (r0 * d0 + r3 * d1) + r6 * d2;
    const double y1 = (r1 * d0 + r4 * d1) + r7 * d2;
    const double y2 = (r2 * d0 + r5 * d1) + r8 * d2;
    const double e0 = (fx * y0 / y2 + cx) - xd[i], e1 = (fy * y1 / y2 + cy) - yd;
    const double q = e0 * e0 + e1 * e1;
    bool counted = d > 0;
    if constexpr (Geo) counted = counted & (std::abs(d - zs[i]) / zs[i] < depth_tol);
    const bool decided = tol_ok & (std::abs(q) <= DBL_MAX) & (std::abs(q - t2) > near);
    const bool in = q < t2;
    ex[i] = e0;
    ey[i] = e1;
    n1[i] += (counted & decided & in) ? 1.0 : 0.0;
    if constexpr (!Geo) n2[i] += (counted & decided & !in) ? 1.0 : 0.0;
    const std::int32_t u = counted & !decided;
    und[i] = u;
    any |= u;
  }
  return any != 0;
}

template <bool Geo>
[[gnu::always_inline]] inline void check_map(const Map& m, const std::vector<Source>& src, const Params& p) {
  Scratch b((size_t)m.w);
  for (int y = 0; y < m.h; ++y) {
    const float* dr = m.d + (size_t)y * m.d_stride;
    const float* cr = Geo ? m.cost + (size_t)y * m.cost_stride : nullptr;
    const std::uint8_t* tr = Geo && m.tex ? m.tex + (size_t)y * m.tex_stride : nullptr;
    int n = 0;
    for (int x = 0; x < m.w; ++x) {
      bool cand = dr[x] > 0;
      if constexpr (Geo) cand = cand && cr[x] < m.max_cost && (!tr || tr[x]);
      if (!cand) continue;
      b.col[(size_t)n] = x;
      b.xd[(size_t)n] = (double)x;
      b.z[(size_t)n] = (double)dr[x];
      b.ax[(size_t)n] = m.cam.ax[x];
      ++n;
    }
    if (n == 0) continue;
    back_project(m.cam, m.cam.ay[y], b.ax.data(), b.z.data(), b.P0.data(), b.P1.data(), b.P2.data(), n);
    // n1: sources within the limit (agreeing), n2: beyond it (the two-way check's
    // disagreeing ones), counted exactly in double precision.
    std::fill_n(b.n1.begin(), n, 0.0);
    std::fill_n(b.n2.begin(), n, 0.0);
    const double yd = (double)y;
    for (const Source& s : src) {
      const double lo = Geo ? 1.0 : 0.0;
      const double umax = Geo ? (double)(s.w - 2) : (double)(s.w - 1);
      const double vmax = Geo ? (double)(s.h - 2) : (double)(s.h - 1);
      to_source(s.cam, lo, umax, vmax, b.P0.data(), b.P1.data(), b.P2.data(), b.zs.data(), b.xi.data(),
                b.yi.data(), b.ok.data(), n);
      look_up(s, b.xi.data(), b.yi.data(), b.ok.data(), b.ds.data(), b.sa.data(), b.sb.data(), n);
      const bool undecided =
          back_to_ref<Geo>(s.cam, m.cam, yd, p.tol, p.depth_tol, b.xd.data(), b.zs.data(), b.ds.data(),
                           b.sa.data(), b.sb.data(), b.ex.data(), b.ey.data(), b.n1.data(), b.n2.data(),
                           b.und.data(), n);
      if (!undecided) continue;
      // Pass 4: near the limit, or not finite, the length decides as hypot's does.
      for (int i = 0; i < n; ++i) {
        const size_t k = (size_t)i;
        if (!b.und[k]) continue;
        const double e0 = b.ex[k], e1 = b.ey[k];
        if constexpr (Geo) {
          if (!std::isnan(e0) && !std::isnan(e1) && below(e0, e1, p.tol, true)) b.n1[k] += 1.0;
        } else {
          // A NaN length counts neither way, unless a component is infinite.
          if (std::isnan(e0) || std::isnan(e1)) {
            if (std::isinf(e0) || std::isinf(e1)) b.n2[k] += 1.0;
          } else if (below(e0, e1, p.tol, false)) {
            b.n1[k] += 1.0;
          } else {
            b.n2[k] += 1.0;
          }
        }
      }
    }
    std::uint8_t* op = m.out + (size_t)y * m.out_stride;
    for (int i = 0; i < n; ++i) {
      const size_t k = (size_t)i;
      if constexpr (Geo) {
        op[b.col[k]] = (long long)b.n1[k] >= p.min_consistent ? 1 : 0;
      } else {
        // The counters are 16-bit: they wrap as such beyond 32767 sources.
        op[b.col[k]] = (std::int16_t)(long long)b.n2[k] > (std::int16_t)(long long)b.n1[k] ? 1 : 0;
      }
    }
  }
}

#if defined(__x86_64__) || defined(__i386__)
[[gnu::target("avx2")]] void lr_map_avx2(const Map& m, const std::vector<Source>& src, const Params& p) {
  check_map<false>(m, src, p);
}
[[gnu::target("avx2")]] void back_project_avx2(const Cam& c, double ay, const double* ax, const double* z, int n,
                                               double* P0, double* P1, double* P2) {
  back_project(c, ay, ax, z, P0, P1, P2, n);
}
[[gnu::target("avx2")]] void geo_map_avx2(const Map& m, const std::vector<Source>& src, const Params& p) {
  check_map<true>(m, src, p);
}
bool has_avx2() {
  static const bool yes = __builtin_cpu_supports("avx2");
  return yes;
}
#endif

}  // namespace

void lr_map(const Map& m, const std::vector<Source>& src, const Params& p, bool portable) {
#if defined(__x86_64__) || defined(__i386__)
  if (!portable && has_avx2()) return lr_map_avx2(m, src, p);
#endif
  check_map<false>(m, src, p);
}

void geo_map(const Map& m, const std::vector<Source>& src, const Params& p, bool portable) {
#if defined(__x86_64__) || defined(__i386__)
  if (!portable && has_avx2()) return geo_map_avx2(m, src, p);
#endif
  check_map<true>(m, src, p);
}

void world_points(const Cam& c, double ay, const double* ax, const double* z, int n, double* P0, double* P1,
                  double* P2, bool portable) {
#if defined(__x86_64__) || defined(__i386__)
  if (!portable && has_avx2()) return back_project_avx2(c, ay, ax, z, n, P0, P1, P2);
#endif
  back_project(c, ay, ax, z, P0, P1, P2, n);
}

}  // namespace velmora::sorvil::rows
