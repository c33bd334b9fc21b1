// The PatchMatch engine's speed on the device against the floor of the arithmetic it
// must do: the floating-point operations of the cost evaluations a run makes (counted by
// a host port of the kernels run on the same inputs) at the device's multiply-add peak.
// Also full against windowed mode, and the build time of a first and a second engine.
//
//   sorvil_bench [--views FILE] [--w 1200 --h 900] [--iters 6]
//
// FILE (written by sorvil_bench.py): float64 dmin, dmax; int32 count; per view int32 key,
// w, h, float64 fx, fy, cx, cy, R (9, row-major), C (3), then int16 grey (h, w). The first
// view is the reference, the others its sources. Without it, a textured plane tilted 20
// degrees seen by a reference and four sources. One JSON object is printed.
#include <Eigen/Geometry>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "dense/sorvil/engine.hpp"
#include "dense/sorvil/views.hpp"
#include "platform/gpu/device.hpp"

namespace sv = velmora::sorvil;
using Clock = std::chrono::steady_clock;

namespace {

double secs(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// ---------------------------------------------------------------- host port, counting
uint32_t hash(uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
  uint32_t h = (a * 73856093u) ^ (b * 19349663u) ^ (c * 83492791u) ^ (d * 2654435761u);
  h ^= h >> 13;
  h *= 0x5bd1e995u;
  h ^= h >> 15;
  return h;
}
float rnd(uint32_t& s) {
  s ^= s << 13;
  s ^= s >> 17;
  s ^= s << 5;
  return (float)(s & 0xFFFFFFu) / 16777216.0f;
}
Eigen::Vector3f rand_normal(float rx, float ry, uint32_t& st) {
  const float rl = std::sqrt(rx * rx + ry * ry + 1.0f);
  for (int t = 0; t < 8; ++t) {
    float a = 2 * rnd(st) - 1, b = 2 * rnd(st) - 1, c = 2 * rnd(st) - 1;
    const float l = std::sqrt(a * a + b * b + c * c);
    if (l < 0.2f || l > 1.0f) continue;
    a /= l, b /= l, c /= l;
    if ((a * rx + b * ry + c) / rl < -0.2f) return {a, b, c};
  }
  return {-rx / rl, -ry / rl, -1.0f / rl};
}

struct Port {
  std::vector<const sv::View*> v;  // reference, then sources
  std::vector<float> rel;
  int wstep = 2;
  float g(const sv::View& w, int x, int y) const { return (float)w.gray.at<int16_t>(y, x) / 512.0f; }
  float samp(const sv::View& w, float x, float y) const {
    const int x0 = (int)std::floor(x), y0 = (int)std::floor(y);
    const float ax = x - x0, ay = y - y0;
    return (g(w, x0, y0) * (1 - ax) + g(w, x0 + 1, y0) * ax) * (1 - ay) +
           (g(w, x0, y0 + 1) * (1 - ax) + g(w, x0 + 1, y0 + 1) * ax) * ay;
  }
  // The cost, adding the operations of the evaluation to `flops`: 13 a window sample for
  // the reference and its ray, 45 a window point and source processed.
  float cost(int px, int py, float depth, Eigen::Vector3f n, long long& flops) const {
    const sv::View& r0 = *v[0];
    const float fx = r0.fx(), fy = r0.fy(), cx = r0.cx(), cy = r0.cy();
    const float rx0 = (px - cx) / fx, ry0 = (py - cy) / fy;
    const float p = n.x() * (depth * rx0) + n.y() * (depth * ry0) + n.z() * depth;
    float r[25], X[25], Y[25], Z[25], sr = 0, sr2 = 0;
    for (int k = 0; k < 25; ++k) {
      r[k] = g(r0, px + (k % 5 - 2) * wstep, py + (k / 5 - 2) * wstep);
      sr += r[k];
      sr2 += r[k] * r[k];
    }
    flops += 25 * 13;
    for (int k = 0; k < 25; ++k) {
      const float ux = (px + (k % 5 - 2) * wstep - cx) / fx, uy = (py + (k / 5 - 2) * wstep - cy) / fy;
      const float den = n.x() * ux + n.y() * uy + n.z();
      if (!(std::fabs(den) >= 0.001f)) return 2;
      const float lam = p / den;
      if (!(lam > 0)) return 2;
      X[k] = lam * ux, Y[k] = lam * uy, Z[k] = lam;
    }
    const float vr = 25 * sr2 - sr * sr;
    if (vr < 0.0001f) return 1;
    float costs[16];
    int nv = 0;
    for (size_t s = 1; s < v.size(); ++s) {
      const sv::View& w = *v[s];
      const float* R = rel.data() + 12 * (s - 1);
      float st = 0, st2 = 0, srt = 0;
      bool ok = true;
      for (int k = 0; k < 25; ++k) {
        flops += 45;
        const float qx = R[0] * X[k] + R[1] * Y[k] + R[2] * Z[k] + R[9];
        const float qy = R[3] * X[k] + R[4] * Y[k] + R[5] * Z[k] + R[10];
        const float qz = R[6] * X[k] + R[7] * Y[k] + R[8] * Z[k] + R[11];
        if (!(qz >= 0.5f)) { ok = false; break; }
        const float us = (float)w.fx() * qx / qz + (float)w.cx(), vs = (float)w.fy() * qy / qz + (float)w.cy();
        if (!(us >= 1 && vs >= 1 && us <= w.w - 3 && vs <= w.h - 3)) { ok = false; break; }
        const float t = samp(w, us, vs);
        st += t, st2 += t * t, srt += r[k] * t;
      }
      if (!ok) continue;
      const float v2 = 25 * st2 - st * st;
      const float ncc = v2 < 0.0001f ? 0.0f : (25 * srt - sr * st) / std::sqrt(vr * v2);
      costs[nv++] = 1 - std::clamp(ncc, -1.0f, 1.0f);
    }
    if (nv < 2) return 2;
    std::sort(costs, costs + nv);
    const int take = std::max(2, (2 * nv + 2) / 3);
    float sum = 0;
    for (int a = 0; a < take; ++a) sum += costs[a];
    return sum / take;
  }
};

// The whole run on the host (rows split over threads; a half-iteration writes one colour
// and reads the other): the evaluations and their operations.
void host_run(const Port& P, float dmin, float dmax, int iters, uint32_t seed, long long& evals,
              long long& flops) {
  const sv::View& r = *P.v[0];
  const int W = r.w, H = r.h, BM = 2 * P.wstep + 1;
  std::vector<float> depth((size_t)W * H), nrm(3 * (size_t)W * H), cost((size_t)W * H);
  std::atomic<long long> ev{0}, fl{0};
  const int nt = std::max(1u, std::thread::hardware_concurrency());
  auto margin = [&](int x, int y) { return x < BM || y < BM || x >= W - BM || y >= H - BM; };
  auto pass = [&](auto&& per_pixel) {
    std::vector<std::thread> th;
    for (int t = 0; t < nt; ++t)
      th.emplace_back([&, t] {
        long long e = 0, f = 0;
        for (int y = t; y < H; y += nt)
          for (int x = 0; x < W; ++x) per_pixel(x, y, e, f);
        ev += e;
        fl += f;
      });
    for (auto& x : th) x.join();
  };
  pass([&](int x, int y, long long& e, long long& f) {
    const size_t id = (size_t)y * W + x;
    if (margin(x, y)) {
      depth[id] = 0, cost[id] = 2;
      return;
    }
    uint32_t st = hash(x, y, 7, seed) | 1u;
    const float rx = (x - (float)r.cx()) / (float)r.fx(), ry = (y - (float)r.cy()) / (float)r.fy();
    const float d = dmin + (dmax - dmin) * rnd(st);
    const Eigen::Vector3f n = rand_normal(rx, ry, st);
    depth[id] = d;
    for (int a = 0; a < 3; ++a) nrm[3 * id + a] = n(a);
    cost[id] = P.cost(x, y, d, n, f);
    ++e;
  });
  const int DX[8] = {1, -1, 0, 0, 3, -3, 0, 0}, DY[8] = {0, 0, 1, -1, 0, 0, 3, -3};
  for (int it = 0; it < iters; ++it)
    for (int color = 0; color < 2; ++color)
      pass([&](int x, int y, long long& e, long long& f) {
        if (margin(x, y) || ((x + y) & 1) != color) return;
        const size_t id = (size_t)y * W + x;
        float bd = depth[id], bc = cost[id];
        Eigen::Vector3f bn(nrm[3 * id], nrm[3 * id + 1], nrm[3 * id + 2]);
        uint32_t st = hash(x, y, 2 * it + color, seed) | 1u;
        const float fx = r.fx(), fy = r.fy(), cx = r.cx(), cy = r.cy();
        const float rx0 = (x - cx) / fx, ry0 = (y - cy) / fy;
        for (int k = 0; k < 8; ++k) {
          const int qx = x + DX[k], qy = y + DY[k];
          if (margin(qx, qy)) continue;
          const size_t q = (size_t)qy * W + qx;
          const float qd = depth[q];
          if (!(qd > 0)) continue;
          const Eigen::Vector3f nq(nrm[3 * q], nrm[3 * q + 1], nrm[3 * q + 2]);
          const float den = nq.x() * rx0 + nq.y() * ry0 + nq.z();
          if (!(std::fabs(den) >= 0.001f)) continue;
          const float d = (nq.x() * (qd * ((qx - cx) / fx)) + nq.y() * (qd * ((qy - cy) / fy)) + nq.z() * qd) / den;
          if (!(d >= dmin && d <= dmax)) continue;
          const float c = P.cost(x, y, d, nq, f);
          ++e;
          if (c < bc) bc = c, bd = d, bn = nq;
        }
        const float fr = 1.0f - (float)it / iters, rl = std::sqrt(rx0 * rx0 + ry0 * ry0 + 1);
        for (int k = 0; k < 2; ++k) {
          float d = bd * (1 + (2 * rnd(st) - 1) * (0.02f + 0.12f * fr));
          if (k == 1) d = dmin + (dmax - dmin) * rnd(st);
          if (!(d >= dmin && d <= dmax)) continue;
          Eigen::Vector3f n;
          if (k == 0) {
            const float amp = 0.05f + 0.35f * fr;
            n = bn + Eigen::Vector3f((2 * rnd(st) - 1) * amp, 0, 0);
            n.y() = bn.y() + (2 * rnd(st) - 1) * amp;
            n.z() = bn.z() + (2 * rnd(st) - 1) * amp;
            n /= std::sqrt(n.squaredNorm());
          } else {
            n = rand_normal(rx0, ry0, st);
          }
          if (!((n.x() * rx0 + n.y() * ry0 + n.z()) / rl <= -0.1f)) continue;
          const float c = P.cost(x, y, d, n, f);
          ++e;
          if (c < bc) bc = c, bd = d, bn = n;
        }
        depth[id] = bd, cost[id] = bc;
        for (int a = 0; a < 3; ++a) nrm[3 * id + a] = bn(a);
      });
  evals = ev, flops = fl;
}

// ---------------------------------------------------------------- inputs
constexpr double kTilt = 20.0 * M_PI / 180.0;
const Eigen::Vector3d kPlaneN(0, -std::sin(kTilt), std::cos(kTilt));

double lattice(long long i, long long j) {
  return (double)(hash((uint32_t)(i + 100000), (uint32_t)(j + 100000), 3u, 11u) & 0xFFFF) / 65535.0;
}
double texture(double x, double y) {
  const double s = 0.6, gx = x / s, gy = y / s;
  const long long i = (long long)std::floor(gx), j = (long long)std::floor(gy);
  const double fx = gx - i, fy = gy - j, ux = fx * fx * (3 - 2 * fx), uy = fy * fy * (3 - 2 * fy);
  return 40 + 170 * ((lattice(i, j) * (1 - ux) + lattice(i + 1, j) * ux) * (1 - uy) +
                     (lattice(i, j + 1) * (1 - ux) + lattice(i + 1, j + 1) * ux) * uy);
}

sv::View plane_view(int i, Eigen::Vector3d C, int W, int H) {
  sv::View v;
  v.i = i;
  Eigen::Matrix3d R;
  R << 1, 0, 0, 0, -1, 0, 0, 0, -1;
  const double f = 1.08 * W;
  v.set_camera(W, H, f, f, W / 2.0, H / 2.0, R, C);
  cv::Mat bgr(H, W, CV_8UC3);
  for (int r = 0; r < H; ++r)
    for (int c = 0; c < W; ++c) {
      const Eigen::Vector3d d = R * Eigen::Vector3d((c - v.cx()) / f, (r - v.cy()) / f, 1.0);
      const Eigen::Vector3d X = C + (-kPlaneN.dot(C) / kPlaneN.dot(d)) * d;
      const uchar g = cv::saturate_cast<uchar>(texture(X.x(), X.y()));
      bgr.at<cv::Vec3b>(r, c) = cv::Vec3b(g, g, g);
    }
  v.gray = sv::working_gray(bgr, 512.0, 0.0, nullptr);
  return v;
}

bool read_views(const std::string& path, std::vector<std::pair<int, sv::View>>& out, double& dmin,
                double& dmax) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return false;
  int32_t n = 0;
  f.read((char*)&dmin, 8).read((char*)&dmax, 8).read((char*)&n, 4);
  for (int k = 0; k < n; ++k) {
    int32_t key, w, h;
    double in[4], R[9], C[3];
    f.read((char*)&key, 4).read((char*)&w, 4).read((char*)&h, 4);
    f.read((char*)in, 32).read((char*)R, 72).read((char*)C, 24);
    sv::View v;
    v.i = key;
    Eigen::Matrix3d Rm;
    for (int a = 0; a < 9; ++a) Rm(a / 3, a % 3) = R[a];
    v.set_camera(w, h, in[0], in[1], in[2], in[3], Rm, Eigen::Vector3d(C[0], C[1], C[2]));
    v.gray = cv::Mat(h, w, CV_16S);
    f.read((char*)v.gray.data, (std::streamsize)w * h * 2);
    out.emplace_back(key, std::move(v));
  }
  return (bool)f;
}

}  // namespace

int main(int argc, char** argv) {
  std::string views_file;
  int W = 1200, H = 900, iters = 6;
  for (int a = 1; a + 1 < argc; a += 2) {
    const std::string k = argv[a];
    if (k == "--views") views_file = argv[a + 1];
    if (k == "--w") W = std::atoi(argv[a + 1]);
    if (k == "--h") H = std::atoi(argv[a + 1]);
    if (k == "--iters") iters = std::atoi(argv[a + 1]);
  }
  auto devs = velmora::gpu::available();
  if (devs.empty()) {
    std::printf("{\"skipped\": \"no OpenCL device\"}\n");
    return 0;
  }
  const auto& dev = devs.front();
  std::vector<std::pair<int, sv::View>> views;
  double dmin = 70, dmax = 140;
  if (!views_file.empty()) {
    if (!read_views(views_file, views, dmin, dmax)) {
      std::fprintf(stderr, "cannot read %s\n", views_file.c_str());
      return 2;
    }
  } else {
    const double Z[5][2] = {{0, 0}, {22, 0}, {-3, 21}, {-20, -8}, {2, -23}};
    for (int k = 0; k < 5; ++k) views.emplace_back(k, plane_view(k, {Z[k][0], Z[k][1], 100.0}, W, H));
  }
  std::vector<int> srcs;
  for (size_t k = 1; k < views.size(); ++k) srcs.push_back(views[k].first);
  const int ref = views[0].first;

  sv::Settings s;
  s.KERNEL += "\n// benchmark build " + std::to_string(std::chrono::system_clock::now().time_since_epoch().count()) + "\n";
  auto t0 = Clock::now();
  sv::Engine full(dev, views, s);
  const double build1 = secs(t0);
  t0 = Clock::now();
  sv::Engine wnd(dev, views, s, true);
  const double build2 = secs(t0);

  full.depth_map(ref, srcs, dmin, dmax, 1, 1);  // warm-up
  t0 = Clock::now();
  const sv::DepthMap m = full.depth_map(ref, srcs, dmin, dmax, iters, 1);
  const double t_full = secs(t0);
  t0 = Clock::now();
  wnd.depth_map(ref, srcs, dmin, dmax, iters, 1);
  const double t_wnd = secs(t0);

  Port P;
  for (auto& kv : views) P.v.push_back(&kv.second);
  const sv::View& r = *P.v[0];
  for (size_t j = 1; j < P.v.size(); ++j) {
    const Eigen::Matrix3d R = P.v[j]->Rcw().transpose() * r.Rcw();
    const Eigen::Vector3d t = P.v[j]->Rcw().transpose() * (r.C() - P.v[j]->C());
    for (int a = 0; a < 9; ++a) P.rel.push_back((float)R(a / 3, a % 3));
    for (int a = 0; a < 3; ++a) P.rel.push_back((float)t(a));
  }
  long long evals = 0, flops = 0;
  t0 = Clock::now();
  host_run(P, (float)dmin, (float)dmax, iters, 1, evals, flops);
  const double t_host = secs(t0);
  const double peak = velmora::gpu::fma_peak_flops(dev);
  const double floor_s = flops / peak;
  int matched = 0;
  for (float c : m.cost) matched += c < 0.5f;
  std::printf(
      "{\"device\": \"%s\", \"w\": %d, \"h\": %d, \"sources\": %zu, \"iters\": %d, "
      "\"build_first_s\": %.3f, \"build_second_s\": %.4f, \"full_s\": %.3f, \"windowed_s\": %.3f, "
      "\"evaluations\": %lld, \"flops\": %.4g, \"peak_flops\": %.4g, \"floor_s\": %.3f, "
      "\"floor_over_full\": %.3f, \"host_port_s\": %.1f, \"matched\": %.3f}\n",
      dev.name.c_str(), r.w, r.h, srcs.size(), iters, build1, build2, t_full, t_wnd, evals,
      (double)flops, peak, floor_s, floor_s / t_full, t_host, (double)matched / m.cost.size());
  return 0;
}
