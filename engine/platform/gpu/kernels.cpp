#include "platform/gpu/kernels.hpp"

namespace velmora::gpu {

// Every expression keeps the processor path's order of float32 operations, and
// contraction into fused multiply-adds is off, so the device's costs are the host's.
// HAVE_FP64: the projection and the box sums run in double on the device.
const char* const kDenseKernels = R"CLC(
#pragma OPENCL FP_CONTRACT OFF
#ifdef HAVE_FP64
#pragma OPENCL EXTENSION cl_khr_fp64 : enable
typedef double acc_t;
#else
typedef float acc_t;
#endif

#ifdef HAVE_FP64
// Camera-frame numerators and depth of every cell at its base height, per view: cam
// holds per camera R (row-major), C and k = f sc; vidx the views' cameras.
__kernel void project(__global const double* pz, __global const double* cam,
                      __global const int* vidx, int h, int w, double x0c, double y0c,
                      double res, __global float* A0, __global float* B0, __global float* W0) {
  const int k = get_global_id(0), v = get_global_id(1);
  const int n = h * w;
  if (k >= n) return;
  const int r = k / w, c = k - r * w;
  __global const double* p = cam + 13 * (size_t)vidx[v];
  const double dx = (x0c + (double)c * res) - p[9];
  const double dy = (y0c - (double)r * res) - p[10];
  const double dz = pz[k] - p[11];
  const double X0 = dx * p[0] + dy * p[3] + dz * p[6];
  const double Y0 = dx * p[1] + dy * p[4] + dz * p[7];
  const double Z0 = dx * p[2] + dy * p[5] + dz * p[8];
  const size_t at = (size_t)v * n + k;
  A0[at] = (float)(p[12] * X0);
  B0[at] = (float)(p[12] * Y0);
  W0[at] = (float)Z0;
}
#endif

// Bilinear sample of a valid position: three pixels inside every edge, so the four
// neighbours are in the image.
inline float sample(__global const float* img, int cols, float mx, float my) {
  const int xi = (int)mx, yi = (int)my;
  const float ax = mx - (float)xi, ay = my - (float)yi;
  __global const float* r0 = img + (size_t)yi * cols;
  __global const float* r1 = r0 + cols;
  return (1.0f - ay) * ((1.0f - ax) * r0[xi] + ax * r0[xi + 1]) +
         ay * ((1.0f - ax) * r1[xi] + ax * r1[xi + 1]);
}

// The matching cost of every cell and level. Per camera: lv the float32 scalars d wz,
// d a, d b of each level, vb bx and by, vdim the image's columns and rows; per view:
// vidx the camera, voff the image's place.
#define VIEW_SAMPLE(v)                                                              \
  const int ci = vidx[v];                                                           \
  const size_t at = (size_t)(v) * n + k;                                            \
  __global const float* L = lv + ((size_t)ci * nl + l) * 3;                         \
  const float zc = 1.0f / (W0[at] + L[0]);                                          \
  const float mx = (A0[at] + L[1]) * zc + vb[2 * ci];                               \
  const float my = (B0[at] + L[2]) * zc + vb[2 * ci + 1];                           \
  const int cols = vdim[2 * ci];                                                    \
  const float wi = (float)cols, hi = (float)vdim[2 * ci + 1];                       \
  const bool ok = mx >= 2.5f && mx <= wi - 3.5f && my >= 2.5f && my <= hi - 3.5f;

// Views whose samples a work-item keeps; a tile over more views samples them twice.
#define KEEP_VIEWS 64

__kernel void cost(__global const float* A0, __global const float* B0,
                   __global const float* W0, __global const float* lv,
                   __global const float* vb, __global const int* vdim,
                   __global const int* vidx, __global const ulong* voff,
                   __global const float* img, int nv, int n, int nl, int var,
                   __global float* out) {
  const int k = get_global_id(0), l = get_global_id(1);
  if (k >= n) return;
  float kept[KEEP_VIEWS];
  int nk = 0;
  float cnt = 0.0f, sum = 0.0f;
  for (int v = 0; v < nv; ++v) {
    VIEW_SAMPLE(v)
    if (ok) {
      const float x = sample(img + voff[v], cols, mx, my);
      cnt += 1.0f;
      sum += x;
      if (nk < KEEP_VIEWS) kept[nk++] = x;
    }
  }
  const float den = cnt > 1.0f ? cnt : 1.0f;
  const float mean = sum / den;
  float t = 0.0f;
  if (nv <= KEEP_VIEWS) {
    for (int j = 0; j < nk; ++j) {
      const float d = kept[j] - mean;
      t += var ? d * d : fabs(d);
    }
  } else {
    for (int v = 0; v < nv; ++v) {
      VIEW_SAMPLE(v)
      if (ok) {
        const float d = sample(img + voff[v], cols, mx, my) - mean;
        t += var ? d * d : fabs(d);
      }
    }
  }
  out[(size_t)l * n + k] = cnt >= 2.0f ? t / den : (var ? 4.0f : 2.0f);
}

// Reflection about the edge cell without repeating it (...c b | a b c...).
inline int reflect101(int p, int len) {
  if (len == 1) return 0;
  while (p < 0 || p >= len) p = p < 0 ? -p : 2 * len - 2 - p;
  return p;
}

// The win x win box mean of every level plane, the window starting win / 2 cells
// before the cell.
__kernel void box(__global const float* in, __global float* out, int h, int w, int win) {
  const int c = get_global_id(0), r = get_global_id(1), l = get_global_id(2);
  if (c >= w || r >= h) return;
  __global const float* P = in + (size_t)l * h * w;
  const int a = win / 2;
  acc_t s = 0;
  for (int dr = 0; dr < win; ++dr) {
    __global const float* row = P + (size_t)reflect101(r - a + dr, h) * w;
    for (int dc = 0; dc < win; ++dc) s += (acc_t)row[reflect101(c - a + dc, w)];
  }
  out[(size_t)l * h * w + (size_t)r * w + c] = (float)(s * ((acc_t)1 / (acc_t)(win * win)));
}

// One semi-global scan per work-item: direction dtab[2 d], dtab[2 d + 1] (row and
// column step); path p starts on the edge the direction leaves from. scratch holds the
// path's previous costs, level stride maxp.
__kernel void sgm_paths(__global const float* vol, __global float* dirs,
                        __global float* scratch, __global const int* dtab, int h, int w,
                        int nl, float p1, float p2, int maxp) {
  const int p = get_global_id(0), d = get_global_id(1);
  const int dr = dtab[2 * d], dc = dtab[2 * d + 1];
  int r, c;
  if (dc == 0) {
    if (p >= w) return;
    r = dr > 0 ? 0 : h - 1;
    c = p;
  } else if (dr == 0) {
    if (p >= h) return;
    r = p;
    c = dc > 0 ? 0 : w - 1;
  } else {
    if (p >= w + h - 1) return;
    if (p < w) {
      r = dr > 0 ? 0 : h - 1;
      c = p;
    } else {
      const int q = p - w;
      r = dr > 0 ? q + 1 : q;
      c = dc > 0 ? 0 : w - 1;
    }
  }
  const size_t n = (size_t)h * w;
  __global float* P = scratch + (size_t)d * nl * maxp + p;
  __global float* out = dirs + (size_t)d * nl * n;
  const float big = 1e9f;
  size_t k = (size_t)r * w + c;
  for (int l = 0; l < nl; ++l) {
    const float v = vol[(size_t)l * n + k];
    P[(size_t)l * maxp] = v;
    out[(size_t)l * n + k] = v;
  }
  r += dr;
  c += dc;
  while (r >= 0 && r < h && c >= 0 && c < w) {
    k = (size_t)r * w + c;
    float mn = P[0];
    for (int l = 1; l < nl; ++l) {
      const float x = P[(size_t)l * maxp];
      mn = x < mn ? x : mn;
    }
    float above = big;
    for (int l = 0; l < nl; ++l) {
      const float pl = P[(size_t)l * maxp];
      const float up = above + p1;
      const float dn = (l + 1 < nl ? P[(size_t)(l + 1) * maxp] : big) + p1;
      const float ud = dn < up ? dn : up;
      const float a = ud < pl ? ud : pl;
      const float jump = mn + p2;
      const float m = jump < a ? jump : a;
      const float o = (vol[(size_t)l * n + k] + m) - mn;
      above = pl;
      P[(size_t)l * maxp] = o;
      out[(size_t)l * n + k] = o;
    }
    r += dr;
    c += dc;
  }
}

// The directional volumes summed in their order and divided by their number.
__kernel void sgm_sum(__global const float* dirs, __global float* out, int ndir, ulong total,
                      float div) {
  const size_t i = get_global_id(0);
  if (i >= total) return;
  float acc = 0.0f;
  for (int d = 0; d < ndir; ++d) acc += dirs[(size_t)d * total + i];
  out[i] = acc / div;
}
)CLC";

}  // namespace velmora::gpu
