#pragma once
// Test support: the PatchMatch kernels' random stream and matching cost written again on
// the host, operation for operation in float, so that the device's draws and costs can be
// checked against them (engine tests) and the arithmetic a run must do counted (bench).
#include <Eigen/Core>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "dense/sorvil/views.hpp"

namespace velmora::sorvil::port {

inline uint32_t hash(uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
  uint32_t h = (a * 73856093u) ^ (b * 19349663u) ^ (c * 83492791u) ^ (d * 2654435761u);
  h ^= h >> 13;
  h *= 0x5bd1e995u;
  h ^= h >> 15;
  return h;
}

inline float rnd(uint32_t& s) {
  s ^= s << 13;
  s ^= s >> 17;
  s ^= s << 5;
  return (float)(s & 0xFFFFFFu) / 16777216.0f;
}

// A random unit normal facing the ray (rx, ry, 1), or the ray's own reverse after eight
// tries.
inline Eigen::Vector3f rand_normal(float rx, float ry, uint32_t& st) {
  const float rl = std::sqrt(rx * rx + ry * ry + 1.0f);
  for (int t = 0; t < 8; ++t) {
    float a = 2.0f * rnd(st) - 1.0f, b = 2.0f * rnd(st) - 1.0f, c = 2.0f * rnd(st) - 1.0f;
    const float l = std::sqrt(a * a + b * b + c * c);
    if (l < 0.2f || l > 1.0f) continue;
    a /= l;
    b /= l;
    c /= l;
    if ((a * rx + b * ry + c) / rl < -0.2f) return {a, b, c};
  }
  return {-rx / rl, -ry / rl, -1.0f / rl};
}

// One launch's views (the reference, then its sources) and the sources' relative poses
// (twelve floats each: R row-major, then t).
struct Launch {
  std::vector<const View*> v;
  std::vector<float> rel;
  int wstep = 2;
};

inline float gray_at(const View& v, int x, int y) {
  return (float)v.gray.at<int16_t>(y, x) / 512.0f;
}

inline float samp(const View& v, float x, float y) {
  const int x0 = (int)std::floor(x), y0 = (int)std::floor(y);
  const float ax = x - (float)x0, ay = y - (float)y0;
  const float a = gray_at(v, x0, y0), b = gray_at(v, x0 + 1, y0), c = gray_at(v, x0, y0 + 1),
              d = gray_at(v, x0 + 1, y0 + 1);
  return (a * (1 - ax) + b * ax) * (1 - ay) + (c * (1 - ax) + d * ax) * ay;
}

// The cost of the plane (depth, normal n) at reference pixel (px, py). With `flops` the
// evaluation's operations are added to it: 13 a window sample for the reference and its
// ray, 45 a window point and source processed.
inline float cost_at(const Launch& L, int px, int py, float depth, Eigen::Vector3f n,
                     long long* flops = nullptr) {
  const View& r0 = *L.v[0];
  const float fx = (float)r0.fx(), fy = (float)r0.fy(), cx = (float)r0.cx(), cy = (float)r0.cy();
  const float rx0 = ((float)px - cx) / fx, ry0 = ((float)py - cy) / fy;
  const float p = n.x() * (depth * rx0) + n.y() * (depth * ry0) + n.z() * depth;
  float r[25], X[25], Y[25], Z[25], sr = 0, sr2 = 0;
  for (int k = 0; k < 25; ++k) {
    const int u = (k % 5 - 2) * L.wstep, v = (k / 5 - 2) * L.wstep;
    r[k] = gray_at(r0, px + u, py + v);
    sr += r[k];
    sr2 += r[k] * r[k];
  }
  if (flops) *flops += 25 * 13;
  for (int k = 0; k < 25; ++k) {
    const int u = (k % 5 - 2) * L.wstep, v = (k / 5 - 2) * L.wstep;
    const float ux = ((float)(px + u) - cx) / fx, uy = ((float)(py + v) - cy) / fy;
    const float den = n.x() * ux + n.y() * uy + n.z();
    if (!(std::fabs(den) >= 0.001f)) return 2.0f;
    const float lam = p / den;
    if (!(lam > 0)) return 2.0f;
    X[k] = lam * ux;
    Y[k] = lam * uy;
    Z[k] = lam;
  }
  const float vr = 25 * sr2 - sr * sr;
  if (vr < 0.0001f) return 1.0f;
  std::vector<float> costs;
  for (size_t s = 1; s < L.v.size(); ++s) {
    const View& vs = *L.v[s];
    const float* R = L.rel.data() + 12 * (s - 1);
    float st = 0, st2 = 0, srt = 0;
    bool ok = true;
    for (int k = 0; k < 25; ++k) {
      if (flops) *flops += 45;
      const float qx = R[0] * X[k] + R[1] * Y[k] + R[2] * Z[k] + R[9];
      const float qy = R[3] * X[k] + R[4] * Y[k] + R[5] * Z[k] + R[10];
      const float qz = R[6] * X[k] + R[7] * Y[k] + R[8] * Z[k] + R[11];
      if (!(qz >= 0.5f)) {
        ok = false;
        break;
      }
      const float us = (float)vs.fx() * qx / qz + (float)vs.cx(),
                  vv = (float)vs.fy() * qy / qz + (float)vs.cy();
      if (!(us >= 1 && vv >= 1 && us <= (float)(vs.w - 3) && vv <= (float)(vs.h - 3))) {
        ok = false;
        break;
      }
      const float t = samp(vs, us, vv);
      st += t;
      st2 += t * t;
      srt += r[k] * t;
    }
    if (!ok) continue;
    const float v2 = 25 * st2 - st * st;
    const float ncc = v2 < 0.0001f ? 0.0f : (25 * srt - sr * st) / std::sqrt(vr * v2);
    costs.push_back(1.0f - std::clamp(ncc, -1.0f, 1.0f));
  }
  const int nv = (int)costs.size();
  if (nv < 2) return 2.0f;
  std::sort(costs.begin(), costs.end());
  const int take = std::max(2, (2 * nv + 2) / 3);
  float sum = 0;
  for (int a = 0; a < take; ++a) sum += costs[(size_t)a];
  return sum / (float)take;
}

}  // namespace velmora::sorvil::port
