#pragma once
// The tile renderer's per-photograph pass over one row of cells: the projection into the
// photograph, the validity tests, the viewing tangent, the normalised radius and the
// sampling maps. A portable form and an AVX2 form chosen at run time; both give the same
// bits (plain float32 operations in the same order, no fused multiply-add; this file is
// compiled without contraction), up to the sign of a not-a-number.
#include <cstddef>
#include <cstdint>

namespace velmora::lumarch {

struct ProjectParams {
  float Cx = 0, Cy = 0, Cz = 0;
  float r00 = 0, r01 = 0, r02 = 0, r10 = 0, r11 = 0, r12 = 0, r20 = 0, r21 = 0, r22 = 0;
  float fi = 0, cxi = 0, cyi = 0;
  float lo_u = 0, hi_u = 0, lo_v = 0, hi_v = 0;  // open frame bounds
  float k_rr = 0, kx = 0, ky = 0;                // radius and plane factors
  float sc = 0, so = 0;                          // image and depth-map scales
  float glim = 0;                                // oblique GSD limit (with `limit`)
  bool limit = false, xy = false, occ = false;
};

// One row's outputs; zc, ox, oy only with occ. rr holds 3 floats a cell with xy.
struct ProjectRow {
  const float *X, *Y, *Z;
  const std::uint8_t* sup;
  float *mx, *my, *zc, *ox, *oy, *tan, *rr;
  std::uint8_t* ok;
};

// The counts of one row: cells valid before the support test, and the first and one past
// the last column valid after it (c0 >= c1 when none).
struct ProjectCount {
  long long valid = 0;
  int c0 = 0, c1 = 0;
};

bool render_kernels_use_avx2();

// One row of the soft-max blend: for each cell with ok, the count rises (saturating at
// 255), lw = −tan / tau joins the running maximum lm, and acc (3 a cell), ws are rescaled
// to it and take the colour with weight exp(lw − lm): the colour fixed[3 c + k] or, without
// fixed, samp[3 c + k]·g. A factor whose exponent is below −150 is 0 (no exp is taken).
struct SoftMaxRow {
  const std::uint8_t* ok;
  const float* tan;
  const std::uint8_t* samp;  // with fixed null
  const float* fixed;        // or null
  float g, tau;
  std::uint8_t* cnt;
  float *acc, *ws, *lm;
};
void soft_max_row(const SoftMaxRow& r, int n, bool avx2);

// Widens lo[k] .. hi[k] by the values of X, Y, Z (k = 0, 1, 2) over c in 0 .. n - 1;
// not-a-number values are passed over.
void widen_bounds(const float* X, const float* Y, const float* Z, int n, float lo[3], float hi[3],
                  bool avx2);

// For c in 0 .. n - 1, with dX = X − Cx, dY = Y − Cy, dZ = Z − Cz and (xc, yc, z) their
// rotation into the camera: u = xc·(f/z) + cx, v likewise; ok = z > 1 and u, v strictly
// inside the bounds (and, with limit, |d|² <= glim·max(−dZ, 0.001)) and sup != 0; tan =
// sqrt(dX² + dY²) / max(−dZ, 1); rr = ((u − cx)² + (v − cy)²)·k_rr (then (u − cx)·kx and
// (v − cy)·ky with xy); mx = u·sc − 0.5, my = v·sc − 0.5; with occ zc = z, ox = u·so − 0.5,
// oy = v·so − 0.5.
ProjectCount project_row(const ProjectParams& p, const ProjectRow& r, int n, bool avx2);

}  // namespace velmora::lumarch
