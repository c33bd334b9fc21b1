#include "dense/sorvil/kernel.hpp"

namespace velmora::sorvil {

// Slanted-plane PatchMatch over one reference image and its sources. A hypothesis is a
// depth along the optical axis and a unit normal in the reference camera frame; its cost
// is one minus the window correlation, averaged over the best two thirds of the sources.
// The comparisons are written so that a not-a-number fails them like an invalid value.
const char* const kKernel = R"CLC(#define IMG_SCALE 512.0f
#define NSMAX 16
#ifndef WSTEP
#define WSTEP 2
#endif
#define BM (2 * WSTEP + 1)

inline float samp(__global const short* imgs, int off, int w, float x, float y) {
  int x0 = (int)floor(x), y0 = (int)floor(y);
  float ax = x - (float)x0, ay = y - (float)y0;
  int i = off + y0 * w + x0;
  float a = (float)imgs[i] / IMG_SCALE, b = (float)imgs[i + 1] / IMG_SCALE;
  float c = (float)imgs[i + w] / IMG_SCALE, d = (float)imgs[i + w + 1] / IMG_SCALE;
  return (a * (1.0f - ax) + b * ax) * (1.0f - ay) + (c * (1.0f - ax) + d * ax) * ay;
}

inline uint hash(uint a, uint b, uint c, uint d) {
  uint h = (a * 73856093u) ^ (b * 19349663u) ^ (c * 83492791u) ^ (d * 2654435761u);
  h = h ^ (h >> 13);
  h = h * 0x5bd1e995u;
  h = h ^ (h >> 15);
  return h;
}

inline float rnd(uint* s) {
  uint x = *s;
  x ^= x << 13;
  x ^= x >> 17;
  x ^= x << 5;
  *s = x;
  return (float)(x & 0xFFFFFFu) / 16777216.0f;
}

float cost_at(__global const short* imgs, __global const float* cam, __global const int* vi,
              __global const float* rel, int ns, int px, int py, float depth, float3 n) {
  const float fx = cam[0], fy = cam[1], cx = cam[2], cy = cam[3];
  const int roff = vi[0], rw = vi[1];
  const float rx0 = ((float)px - cx) / fx, ry0 = ((float)py - cy) / fy;
  const float p = n.x * (depth * rx0) + n.y * (depth * ry0) + n.z * depth;
  float r[25], X[25], Y[25], Z[25];
  float sr = 0.0f, sr2 = 0.0f;
  for (int k = 0; k < 25; ++k) {
    const int u = ((k % 5) - 2) * WSTEP, v = ((k / 5) - 2) * WSTEP;
    const float g = (float)imgs[roff + (py + v) * rw + (px + u)] / IMG_SCALE;
    r[k] = g;
    sr += g;
    sr2 += g * g;
  }
  for (int k = 0; k < 25; ++k) {
    const int u = ((k % 5) - 2) * WSTEP, v = ((k / 5) - 2) * WSTEP;
    const float ux = ((float)(px + u) - cx) / fx, uy = ((float)(py + v) - cy) / fy;
    const float den = n.x * ux + n.y * uy + n.z;
    if (!(fabs(den) >= 0.001f)) return 2.0f;
    const float lam = p / den;
    if (!(lam > 0.0f)) return 2.0f;
    X[k] = lam * ux;
    Y[k] = lam * uy;
    Z[k] = lam;
  }
  const float vr = 25.0f * sr2 - sr * sr;
  if (vr < 0.0001f) return 1.0f;
  float costs[NSMAX];
  int nv = 0;
  for (int s = 0; s < ns; ++s) {
    __global const float* R = rel + 12 * s;
    const float sfx = cam[4 * (s + 1)], sfy = cam[4 * (s + 1) + 1];
    const float scx = cam[4 * (s + 1) + 2], scy = cam[4 * (s + 1) + 3];
    const int soff = vi[3 * (s + 1)], sw = vi[3 * (s + 1) + 1], sh = vi[3 * (s + 1) + 2];
    const float umax = (float)(sw - 3), vmax = (float)(sh - 3);
    float st = 0.0f, st2 = 0.0f, srt = 0.0f;
    int ok = 1;
    for (int k = 0; k < 25; ++k) {
      const float qx = R[0] * X[k] + R[1] * Y[k] + R[2] * Z[k] + R[9];
      const float qy = R[3] * X[k] + R[4] * Y[k] + R[5] * Z[k] + R[10];
      const float qz = R[6] * X[k] + R[7] * Y[k] + R[8] * Z[k] + R[11];
      if (!(qz >= 0.5f)) { ok = 0; break; }
      const float us = sfx * qx / qz + scx, vs = sfy * qy / qz + scy;
      if (!(us >= 1.0f && vs >= 1.0f && us <= umax && vs <= vmax)) { ok = 0; break; }
      const float t = samp(imgs, soff, sw, us, vs);
      st += t;
      st2 += t * t;
      srt += r[k] * t;
    }
    if (!ok) continue;
    const float vs2 = 25.0f * st2 - st * st;
    float ncc = 0.0f;
    if (!(vs2 < 0.0001f)) ncc = (25.0f * srt - sr * st) / sqrt(vr * vs2);
    costs[nv++] = 1.0f - clamp(ncc, -1.0f, 1.0f);
  }
  if (nv < 2) return 2.0f;
  for (int a = 1; a < nv; ++a) {
    const float c = costs[a];
    int b = a - 1;
    while (b >= 0 && costs[b] > c) { costs[b + 1] = costs[b]; --b; }
    costs[b + 1] = c;
  }
  int take = (2 * nv + 2) / 3;
  if (take < 2) take = 2;
  float sum = 0.0f;
  for (int a = 0; a < take; ++a) sum += costs[a];
  return sum / (float)take;
}

float3 rand_normal(float rx, float ry, uint* st) {
  const float rl = sqrt(rx * rx + ry * ry + 1.0f);
  for (int t = 0; t < 8; ++t) {
    float a = 2.0f * rnd(st) - 1.0f;
    float b = 2.0f * rnd(st) - 1.0f;
    float c = 2.0f * rnd(st) - 1.0f;
    const float l = sqrt(a * a + b * b + c * c);
    if (l < 0.2f || l > 1.0f) continue;
    a /= l;
    b /= l;
    c /= l;
    if ((a * rx + b * ry + c) / rl < -0.2f) return (float3)(a, b, c);
  }
  return (float3)(-rx / rl, -ry / rl, -1.0f / rl);
}

inline int in_margin(int px, int py, int W, int H) {
  return px < BM || py < BM || px >= W - BM || py >= H - BM;
}

inline void put_margin(__global float* depth, __global float* nrm, __global float* cost, int id) {
  depth[id] = 0.0f;
  cost[id] = 2.0f;
  nrm[3 * id] = 0.0f;
  nrm[3 * id + 1] = 0.0f;
  nrm[3 * id + 2] = -1.0f;
}

__kernel void sorvil_init(__global const short* imgs, __global const float* cam,
                          __global const int* vi, __global const float* rel, int ns,
                          __global float* depth, __global float* nrm, __global float* cost,
                          float dmin, float dmax, uint seed) {
  const int px = get_global_id(0), py = get_global_id(1);
  const int W = vi[1], H = vi[2];
  if (px >= W || py >= H) return;
  const int id = py * W + px;
  if (in_margin(px, py, W, H)) { put_margin(depth, nrm, cost, id); return; }
  uint st = hash((uint)px, (uint)py, 7u, seed) | 1u;
  const float rx = ((float)px - cam[2]) / cam[0], ry = ((float)py - cam[3]) / cam[1];
  const float d = dmin + (dmax - dmin) * rnd(&st);
  const float3 n = rand_normal(rx, ry, &st);
  depth[id] = d;
  nrm[3 * id] = n.x;
  nrm[3 * id + 1] = n.y;
  nrm[3 * id + 2] = n.z;
  cost[id] = cost_at(imgs, cam, vi, rel, ns, px, py, d, n);
}

__kernel void sorvil_init_from(__global const short* imgs, __global const float* cam,
                               __global const int* vi, __global const float* rel, int ns,
                               __global float* depth, __global float* nrm, __global float* cost,
                               float dmin, float dmax, uint seed) {
  const int px = get_global_id(0), py = get_global_id(1);
  const int W = vi[1], H = vi[2];
  if (px >= W || py >= H) return;
  const int id = py * W + px;
  if (in_margin(px, py, W, H)) { put_margin(depth, nrm, cost, id); return; }
  uint st = hash((uint)px, (uint)py, 7u, seed) | 1u;
  const float rx = ((float)px - cam[2]) / cam[0], ry = ((float)py - cam[3]) / cam[1];
  float d = depth[id];
  float3 n = (float3)(nrm[3 * id], nrm[3 * id + 1], nrm[3 * id + 2]);
  if (!(d > 0.0f && d >= dmin && d <= dmax)) {
    d = dmin + (dmax - dmin) * rnd(&st);
    n = rand_normal(rx, ry, &st);
  }
  depth[id] = d;
  nrm[3 * id] = n.x;
  nrm[3 * id + 1] = n.y;
  nrm[3 * id + 2] = n.z;
  cost[id] = cost_at(imgs, cam, vi, rel, ns, px, py, d, n);
}

__kernel void sorvil_iter(__global const short* imgs, __global const float* cam,
                          __global const int* vi, __global const float* rel, int ns,
                          __global float* depth, __global float* nrm, __global float* cost,
                          float dmin, float dmax, int color, int it, int nit, uint seed) {
  const int px = get_global_id(0), py = get_global_id(1);
  const int W = vi[1], H = vi[2];
  if (px >= W || py >= H || in_margin(px, py, W, H)) return;
  if (((px + py) & 1) != color) return;
  const int id = py * W + px;
  float bd = depth[id];
  float3 bn = (float3)(nrm[3 * id], nrm[3 * id + 1], nrm[3 * id + 2]);
  float bc = cost[id];
  uint st = hash((uint)px, (uint)py, (uint)(2 * it + color), seed) | 1u;
  const float fx = cam[0], fy = cam[1], cx = cam[2], cy = cam[3];
  const float rx0 = ((float)px - cx) / fx, ry0 = ((float)py - cy) / fy;
  const int DX[8] = {1, -1, 0, 0, 3, -3, 0, 0};
  const int DY[8] = {0, 0, 1, -1, 0, 0, 3, -3};
  for (int k = 0; k < 8; ++k) {
    const int qx = px + DX[k], qy = py + DY[k];
    if (in_margin(qx, qy, W, H)) continue;
    const int q = qy * W + qx;
    const float qd = depth[q];
    if (!(qd > 0.0f)) continue;
    const float3 nq = (float3)(nrm[3 * q], nrm[3 * q + 1], nrm[3 * q + 2]);
    const float qrx = ((float)qx - cx) / fx, qry = ((float)qy - cy) / fy;
    const float den = nq.x * rx0 + nq.y * ry0 + nq.z;
    if (!(fabs(den) >= 0.001f)) continue;
    const float d = (nq.x * (qd * qrx) + nq.y * (qd * qry) + nq.z * qd) / den;
    if (!(d >= dmin && d <= dmax)) continue;
    const float c = cost_at(imgs, cam, vi, rel, ns, px, py, d, nq);
    if (c < bc) { bc = c; bd = d; bn = nq; }
  }
  const float f = 1.0f - (float)it / (float)nit;
  const float rl = sqrt(rx0 * rx0 + ry0 * ry0 + 1.0f);
  for (int k = 0; k < 2; ++k) {
    float d = bd * (1.0f + (2.0f * rnd(&st) - 1.0f) * (0.02f + 0.12f * f));
    if (k == 1) d = dmin + (dmax - dmin) * rnd(&st);
    if (!(d >= dmin && d <= dmax)) continue;
    float3 n;
    if (k == 0) {
      const float amp = 0.05f + 0.35f * f;
      const float nx = bn.x + (2.0f * rnd(&st) - 1.0f) * amp;
      const float ny = bn.y + (2.0f * rnd(&st) - 1.0f) * amp;
      const float nz = bn.z + (2.0f * rnd(&st) - 1.0f) * amp;
      const float l = sqrt(nx * nx + ny * ny + nz * nz);
      n = (float3)(nx / l, ny / l, nz / l);
    } else {
      n = rand_normal(rx0, ry0, &st);
    }
    if (!((n.x * rx0 + n.y * ry0 + n.z) / rl <= -0.1f)) continue;
    const float c = cost_at(imgs, cam, vi, rel, ns, px, py, d, n);
    if (c < bc) { bc = c; bd = d; bn = n; }
  }
  depth[id] = bd;
  nrm[3 * id] = bn.x;
  nrm[3 * id + 1] = bn.y;
  nrm[3 * id + 2] = bn.z;
  cost[id] = bc;
}
)CLC";

}  // namespace velmora::sorvil
