#include "base/nearest2.hpp"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include "base/pool.hpp"

namespace velmora {

namespace {

constexpr int MR = 6;    // query rows per tile
constexpr int NR = 16;   // train rows per tile: two panels of eight
constexpr int NB = 256;  // train rows per block (a multiple of NR), about 128 KB packed
constexpr int QB = 192;  // query rows per task (a multiple of MR)
constexpr int CAP = 32;  // candidates held per query row before it is searched exactly
constexpr float INF = std::numeric_limits<float>::infinity();

double exact_d2(const float* a, const float* b, int d) {
  double s = 0.0;
  for (int k = 0; k < d; ++k) {
    const double e = (double)a[k] - (double)b[k];
    s += e * e;
  }
  return s;
}

// Candidates of one query row, in the rounded space v = |t|^2 - 2 q.t (the query's own
// norm is the same for every train row and left out).
struct Row {
  float b1 = INF, b2 = INF;  // the two smallest rounded values so far
  float thr = INF;           // a train row is a candidate when its v < thr
  float margin = 0;          // twice the rounding bound of v
  int n = 0;
  bool exact = false;  // searched exactly over every train row
  float v[CAP];
  int j[CAP];
};

void insert(Row& s, float v, int j) {
  if (v < s.b1) {
    s.b2 = s.b1;
    s.b1 = v;
  } else if (v < s.b2) {
    s.b2 = v;
  }
  s.thr = s.b2 + s.margin;
  if (s.n == CAP) {
    int m = 0;
    for (int i = 0; i < s.n; ++i)
      if (s.v[i] < s.thr) {
        s.v[m] = s.v[i];
        s.j[m] = s.j[i];
        ++m;
      }
    s.n = m;
    if (s.n == CAP) {  // too many near-equal rows (duplicates): search this row exactly
      s.exact = true;
      s.thr = -INF;
      return;
    }
  }
  s.v[s.n] = v;
  s.j[s.n] = j;
  ++s.n;
}

// Keeps the two smallest (d2, j) in ascending j order: a tie keeps the lower index.
struct Top2 {
  double d[2] = {0, 0};
  int j[2] = {-1, -1};
  void add(double d2, int jj) {
    if (j[0] < 0 || d2 < d[0]) {
      d[1] = d[0];
      j[1] = j[0];
      d[0] = d2;
      j[0] = jj;
    } else if (j[1] < 0 || d2 < d[1]) {
      d[1] = d2;
      j[1] = jj;
    }
  }
  Nearest2 result() const {
    Nearest2 r;
    for (int k = 0; k < 2; ++k) {
      r.idx[k] = j[k];
      r.dist[k] = j[k] < 0 ? 0.0f : (float)std::sqrt(d[k]);
    }
    return r;
  }
};

Nearest2 exact_row(const float* qr, const float* t, int nt, size_t ts, int d) {
  Top2 top;
  for (int j = 0; j < nt; ++j) top.add(exact_d2(qr, t + (size_t)j * ts, d), j);
  return top.result();
}

// One block of train rows against one group of MR query rows. `panels`: the block's
// train rows packed eight at a time, element (k, lane) of a panel at k * 8 + lane;
// `tn`: their squared norms (+inf past the end of train). Rows without a state are
// padding.
using ScanFn = void (*)(const float* const* a, Row* const* st, const float* panels, const float* tn,
                        int ntiles, int j0, int d);

void scan_generic(const float* const* a, Row* const* st, const float* panels, const float* tn,
                  int ntiles, int j0, int d) {
  for (int tile = 0; tile < ntiles; ++tile) {
    const float* p0 = panels + (size_t)tile * 2 * d * 8;
    const float* p1 = p0 + (size_t)d * 8;
    float c[MR][NR] = {};
    for (int k = 0; k < d; ++k)
      for (int r = 0; r < MR; ++r) {
        const float ar = a[r][k];
        for (int l = 0; l < 8; ++l) {
          c[r][l] += ar * p0[k * 8 + l];
          c[r][8 + l] += ar * p1[k * 8 + l];
        }
      }
    for (int r = 0; r < MR; ++r) {
      if (!st[r]) continue;
      for (int l = 0; l < NR; ++l) {
        const float v = tn[tile * NR + l] - 2.0f * c[r][l];
        if (v < st[r]->thr) insert(*st[r], v, j0 + tile * NR + l);
      }
    }
  }
}

__attribute__((target("avx2,fma"))) void scan_avx2(const float* const* a, Row* const* st,
                                                   const float* panels, const float* tn, int ntiles,
                                                   int j0, int d) {
  const __m256 m2 = _mm256_set1_ps(-2.0f);
  for (int tile = 0; tile < ntiles; ++tile) {
    const float* p0 = panels + (size_t)tile * 2 * d * 8;
    const float* p1 = p0 + (size_t)d * 8;
    __m256 c00 = _mm256_setzero_ps(), c01 = c00, c10 = c00, c11 = c00, c20 = c00, c21 = c00,
           c30 = c00, c31 = c00, c40 = c00, c41 = c00, c50 = c00, c51 = c00;
    const float *a0 = a[0], *a1 = a[1], *a2 = a[2], *a3 = a[3], *a4 = a[4], *a5 = a[5];
    for (int k = 0; k < d; ++k) {
      const __m256 b0 = _mm256_load_ps(p0 + k * 8), b1 = _mm256_load_ps(p1 + k * 8);
      __m256 x = _mm256_broadcast_ss(a0 + k);
      c00 = _mm256_fmadd_ps(x, b0, c00);
      c01 = _mm256_fmadd_ps(x, b1, c01);
      x = _mm256_broadcast_ss(a1 + k);
      c10 = _mm256_fmadd_ps(x, b0, c10);
      c11 = _mm256_fmadd_ps(x, b1, c11);
      x = _mm256_broadcast_ss(a2 + k);
      c20 = _mm256_fmadd_ps(x, b0, c20);
      c21 = _mm256_fmadd_ps(x, b1, c21);
      x = _mm256_broadcast_ss(a3 + k);
      c30 = _mm256_fmadd_ps(x, b0, c30);
      c31 = _mm256_fmadd_ps(x, b1, c31);
      x = _mm256_broadcast_ss(a4 + k);
      c40 = _mm256_fmadd_ps(x, b0, c40);
      c41 = _mm256_fmadd_ps(x, b1, c41);
      x = _mm256_broadcast_ss(a5 + k);
      c50 = _mm256_fmadd_ps(x, b0, c50);
      c51 = _mm256_fmadd_ps(x, b1, c51);
    }
    const __m256 n0 = _mm256_loadu_ps(tn + tile * NR), n1 = _mm256_loadu_ps(tn + tile * NR + 8);
    const __m256 cs[MR][2] = {{c00, c01}, {c10, c11}, {c20, c21},
                              {c30, c31}, {c40, c41}, {c50, c51}};
    for (int r = 0; r < MR; ++r) {
      if (!st[r]) continue;
      // v = |t|^2 - 2 q.t, rounded as the scalar path rounds it.
      const __m256 v0 = _mm256_fmadd_ps(m2, cs[r][0], n0);
      const __m256 v1 = _mm256_fmadd_ps(m2, cs[r][1], n1);
      const __m256 th = _mm256_set1_ps(st[r]->thr);
      unsigned hit = (unsigned)_mm256_movemask_ps(_mm256_cmp_ps(v0, th, _CMP_LT_OQ)) |
                     ((unsigned)_mm256_movemask_ps(_mm256_cmp_ps(v1, th, _CMP_LT_OQ)) << 8);
      if (!hit) continue;
      alignas(32) float vs[NR];
      _mm256_store_ps(vs, v0);
      _mm256_store_ps(vs + 8, v1);
      while (hit) {
        const int l = __builtin_ctz(hit);
        hit &= hit - 1;
        // The threshold falls as candidates come in: test again against the current one.
        if (vs[l] < st[r]->thr) insert(*st[r], vs[l], j0 + tile * NR + l);
      }
    }
  }
}

}  // namespace

bool nearest2_uses_avx2() {
  static const bool yes = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  return yes;
}

std::vector<Nearest2> nearest2_exact(const float* q, int nq, size_t q_stride, const float* t,
                                     int nt, size_t t_stride, int d) {
  std::vector<Nearest2> out((size_t)std::max(nq, 0));
  for (int r = 0; r < nq; ++r)
    out[(size_t)r] = exact_row(q + (size_t)r * q_stride, t, nt, t_stride, d);
  return out;
}

namespace detail {
std::vector<Nearest2> nearest2_with(const float* q, int nq, size_t q_stride, const float* t, int nt,
                                    size_t t_stride, int d, int workers, bool avx2) {
  std::vector<Nearest2> out((size_t)std::max(nq, 0));
  if (nq <= 0 || nt <= 0) return out;
  if (d <= 0) return nearest2_exact(q, nq, q_stride, t, nt, t_stride, d);

  std::vector<double> tn((size_t)nt);
  double tmax = 0.0;
  for (int j = 0; j < nt; ++j) {
    const float* tj = t + (size_t)j * t_stride;
    double s = 0.0;
    for (int k = 0; k < d; ++k) s += (double)tj[k] * (double)tj[k];
    if (!std::isfinite(s) || s > 1e30) return nearest2_exact(q, nq, q_stride, t, nt, t_stride, d);
    tn[(size_t)j] = s;
    tmax = std::max(tmax, s);
  }

  // Train rows packed in panels of eight, padded to whole tiles with zero rows whose
  // norm +inf keeps them out of every candidate list.
  const int ntile = (nt + NR - 1) / NR;
  const int npad = ntile * NR;
  std::vector<float> store((size_t)npad * d + 16);
  float* packed = store.data();
  while ((reinterpret_cast<uintptr_t>(packed) & 31) != 0) ++packed;
  for (int j = 0; j < nt; ++j) {
    const float* tj = t + (size_t)j * t_stride;
    float* pan = packed + (size_t)(j / 8) * d * 8 + (j % 8);
    for (int k = 0; k < d; ++k) pan[k * 8] = tj[k];
  }
  for (int j = nt; j < npad; ++j) {
    float* pan = packed + (size_t)(j / 8) * d * 8 + (j % 8);
    for (int k = 0; k < d; ++k) pan[k * 8] = 0.0f;
  }
  std::vector<float> tnf((size_t)npad, INF);
  for (int j = 0; j < nt; ++j) tnf[(size_t)j] = (float)tn[(size_t)j];

  const ScanFn scan = avx2 && nearest2_uses_avx2() ? scan_avx2 : scan_generic;
  // Rounding bound of v: the product of d terms, the norm and the subtraction, each
  // within (d + 4) units of rounding of |q|^2 + |t|^2 (doubled for safety); the margin
  // spans two such bounds (the second-nearest's and the candidate's).
  const double unit = std::ldexp(1.0, -24);
  const double per = 4.0 * 2.0 * (d + 8) * unit;

  const int nchunk = (nq + QB - 1) / QB;
  parallel_for((size_t)nchunk, workers, [&](size_t c) {
    const int r0 = (int)c * QB, r1 = std::min(nq, r0 + QB);
    std::vector<Row> st((size_t)(r1 - r0));
    for (int r = r0; r < r1; ++r) {
      Row& s = st[(size_t)(r - r0)];
      const float* qr = q + (size_t)r * q_stride;
      double qn = 0.0;
      for (int k = 0; k < d; ++k) qn += (double)qr[k] * (double)qr[k];
      if (!std::isfinite(qn) || qn > 1e30) {
        s.exact = true;
        s.thr = -INF;
      } else {
        s.margin = (float)(per * (qn + tmax) + 1e-30);
      }
    }
    for (int b0 = 0; b0 < npad; b0 += NB) {
      const int nt_blk = std::min(NB, npad - b0) / NR;
      const float* pan = packed + (size_t)b0 * d;
      for (int g = r0; g < r1; g += MR) {
        const float* a[MR];
        Row* sp[MR];
        for (int k = 0; k < MR; ++k) {
          const int r = std::min(g + k, r1 - 1);
          a[k] = q + (size_t)r * q_stride;
          Row* s = g + k < r1 ? &st[(size_t)(g + k - r0)] : nullptr;
          sp[k] = s && !s->exact ? s : nullptr;
        }
        scan(a, sp, pan, tnf.data() + b0, nt_blk, b0, d);
      }
    }
    for (int r = r0; r < r1; ++r) {
      const Row& s = st[(size_t)(r - r0)];
      const float* qr = q + (size_t)r * q_stride;
      if (s.exact) {
        out[(size_t)r] = exact_row(qr, t, nt, t_stride, d);
        continue;
      }
      Top2 top;
      for (int i = 0; i < s.n; ++i)  // in ascending train order
        if (s.v[i] < s.thr) top.add(exact_d2(qr, t + (size_t)s.j[i] * t_stride, d), s.j[i]);
      out[(size_t)r] = top.result();
    }
  });
  return out;
}
}  // namespace detail

std::vector<Nearest2> nearest2(const float* q, int nq, size_t q_stride, const float* t, int nt,
                               size_t t_stride, int d, int workers) {
  return detail::nearest2_with(q, nq, q_stride, t, nt, t_stride, d, workers, true);
}

}  // namespace velmora
