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
#include "dense/sorvil/kernel_port_test.hpp"
#include "dense/sorvil/views.hpp"
#include "platform/gpu/device.hpp"

namespace sv = velmora::sorvil;
using Clock = std::chrono::steady_clock;

namespace {

double secs(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// ---------------------------------------------------------------- host port, counting
using sv::port::hash;
using sv::port::rand_normal;
using sv::port::rnd;

// The host port of one launch, counting the operations of each cost evaluation.
struct Port : sv::port::Launch {
  // flops is the calling thread's own running count, so evaluations on different threads share no
  // counter. The number of evaluations is kept by the caller, which adds one beside each call.
  float cost(int px, int py, float depth, Eigen::Vector3f n, long long& flops) const {
    return sv::port::cost_at(*this, px, py, depth, n, &flops);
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
  // Pixels closer than BM to a border take no part. With wstep 5, BM is 11, and an image 1200 wide
  // uses x from 11 to 1188.
  auto margin = [&](int x, int y) { return x < BM || y < BM || x >= W - BM || y >= H - BM; };
  // Runs per_pixel over the image, thread t taking rows t, t + nt, t + 2nt and so on. Each thread
  // counts in locals and adds them to the atomics once, at its end. The joins act as a barrier:
  // the next pass reads depths, normals and costs that this one wrote.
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
      // Depth 0 marks a pixel without an estimate. The later passes return early on margin pixels,
      // so these values stand to the end of the run.
      depth[id] = 0, cost[id] = 2;
      return;
    }
    // The state depends only on the pixel and the seed, so the counts do not change with the
    // number of threads. Setting the low bit keeps it from being zero.
    uint32_t st = hash(x, y, 7, seed) | 1u;
    const float rx = (x - (float)r.cx()) / (float)r.fx(), ry = (y - (float)r.cy()) / (float)r.fy();
    const float d = dmin + (dmax - dmin) * rnd(st);
    const Eigen::Vector3f n = rand_normal(rx, ry, st);
    depth[id] = d;
    for (int a = 0; a < 3; ++a) nrm[3 * id + a] = n(a);
    cost[id] = P.cost(x, y, d, n, f);
    ++e;
  });
  // Every offset is odd (1 or 3 along one axis), so a neighbour always has the other colour: (10,
  // 10) has an even sum and reads (13, 10), whose sum is odd. That is what lets the threads update
  // one colour in place without locks; an even offset would make them race.
  const int DX[8] = {1, -1, 0, 0, 3, -3, 0, 0}, DY[8] = {0, 0, 1, -1, 0, 0, 3, -3};
  for (int it = 0; it < iters; ++it)
    for (int color = 0; color < 2; ++color)
      pass([&](int x, int y, long long& e, long long& f) {
        if (margin(x, y) || ((x + y) & 1) != color) return;
        const size_t id = (size_t)y * W + x;
        float bd = depth[id], bc = cost[id];
        Eigen::Vector3f bn(nrm[3 * id], nrm[3 * id + 1], nrm[3 * id + 2]);
        // 2 * it + color gives each half-iteration its own number (it 2, color 1 gives 5), so a
        // pixel draws a new sequence each time it is visited.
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
          // Carries the neighbour's plane to this pixel: the depth at which this pixel's ray (rx0,
          // ry0, 1) meets the plane through the neighbour's point with normal nq. For rx0 = ry0 =
          // 0, a neighbour 3 pixels right at depth 100, fx 1000 and nq (0.6, 0, -0.8), den is -0.8
          // and d = (0.18 - 80) / -0.8, about 99.78. A den near zero means a ray almost parallel
          // to the plane, and is refused.
          const float den = nq.x() * rx0 + nq.y() * ry0 + nq.z();
          if (!(std::fabs(den) >= 0.001f)) continue;
          const float d = (nq.x() * (qd * ((qx - cx) / fx)) + nq.y() * (qd * ((qy - cy) / fy)) + nq.z() * qd) / den;
          // Written as a negated test so that a NaN depth is refused too.
          if (!(d >= dmin && d <= dmax)) continue;
          const float c = P.cost(x, y, d, nq, f);
          ++e;
          if (c < bc) bc = c, bd = d, bn = nq;
        }
        // fr shrinks the perturbations from run start to end: with 6 iterations it falls from 1 to
        // 1/6, so the depth step narrows from 14 % to 4 % and the normal's amplitude from 0.40 to
        // about 0.11. rl is the length of the pixel's ray.
        const float fr = 1.0f - (float)it / iters, rl = std::sqrt(rx0 * rx0 + ry0 * ry0 + 1);
        // Two random candidates: k = 0 perturbs the best plane so far, k = 1 draws a new one over
        // the whole range. The second also consumes the draw of the perturbed depth before
        // replacing it, so dropping that draw would shift the numbers that follow.
        for (int k = 0; k < 2; ++k) {
          float d = bd * (1 + (2 * rnd(st) - 1) * (0.02f + 0.12f * fr));
          if (k == 1) d = dmin + (dmax - dmin) * rnd(st);
          if (!(d >= dmin && d <= dmax)) continue;
          Eigen::Vector3f n;
          if (k == 0) {
            const float amp = 0.05f + 0.35f * fr;
            // One draw per statement fixes the order x, y, z; as arguments of one constructor call
            // their order would be unspecified.
            n = bn + Eigen::Vector3f((2 * rnd(st) - 1) * amp, 0, 0);
            n.y() = bn.y() + (2 * rnd(st) - 1) * amp;
            n.z() = bn.z() + (2 * rnd(st) - 1) * amp;
            n /= std::sqrt(n.squaredNorm());
          } else {
            n = rand_normal(rx0, ry0, st);
          }
          // Divided by rl this is the cosine between normal and viewing ray. At most -0.1 keeps
          // planes that face the camera, up to about 84 degrees from head-on.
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

// A repeatable value from 0 to 1 for a lattice corner. The offset keeps corners at moderate
// negative indices positive before the unsigned cast.
double lattice(long long i, long long j) {
  return (double)(hash((uint32_t)(i + 100000), (uint32_t)(j + 100000), 3u, 11u) & 0xFFFF) / 65535.0;
}
// Smoothly interpolated noise between 40 and 210 on cells of 0.6 world units. Seen from 100 units
// at the default width (f = 1296), a cell spans about 8 pixels.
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
      // The ray's camera-frame z is 1, so the factor before d is the depth itself. From (0, 0,
      // 100) the central ray gives 100, inside the default search range of 70 to 140.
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
    // The file is row-major, so element 5 goes to row 1, column 2; copying the block straight into
    // Eigen's column-major storage would transpose the rotation.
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
  // Options are read in pairs; an unknown option is skipped with its value, and a last option
  // without a value is ignored.
  for (int a = 1; a + 1 < argc; a += 2) {
    const std::string k = argv[a];
    if (k == "--views") views_file = argv[a + 1];
    if (k == "--w") W = std::atoi(argv[a + 1]);
    if (k == "--h") H = std::atoi(argv[a + 1]);
    if (k == "--iters") iters = std::atoi(argv[a + 1]);
  }
  auto devs = velmora::gpu::available();
  if (devs.empty()) {
    // A machine without a device still prints valid JSON and exits with 0, so a missing device
    // does not count as a failure.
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
  // The time stamp makes the kernel source new in each run, so a program cache keyed by source
  // text cannot shorten the first build. Both engines get the same text, which leaves the second
  // free to reuse the first's work.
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
  // P keeps pointers into views, so views must not grow or be destroyed until host_run is done.
  // Index 0 is the reference.
  for (auto& kv : views) P.v.push_back(&kv.second);
  const sv::View& r = *P.v[0];
  for (size_t j = 1; j < P.v.size(); ++j) {
    // Takes a point from the reference camera's frame to source j's, as 12 floats per source: the
    // rotation row by row, then the translation. The camera centres are subtracted in double, so
    // large coordinates lose no precision before the cast.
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
  // The least time the counted operations could take at peak rate. For example, 2e12 operations at
  // 4e12 a second give 0.5 s; a full run of 2 s then reports floor_over_full 0.25.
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
