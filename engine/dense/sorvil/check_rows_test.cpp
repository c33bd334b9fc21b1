// The depth checks' row passes against the one-pixel form they replace, bit for bit, on
// both builds (AVX2 where the processor has it, and the portable one).
#include "dense/sorvil/check_rows.hpp"

#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <cmath>
#include <limits>
#include <random>
#include <string>

namespace velmora::sorvil::rows {
namespace {

struct Camera {
  Eigen::Matrix3d R;  // camera to world
  Eigen::Vector3d C;
  double fx, fy, cx, cy;
  int w, h;
  std::vector<double> ax, ay;
  Cam cam() const {
    Cam c{};
    for (int a = 0; a < 9; ++a) c.R[a] = R(a / 3, a % 3);
    for (int a = 0; a < 3; ++a) c.C[a] = C(a);
    c.fx = fx, c.fy = fy, c.cx = cx, c.cy = cy;
    c.ax = ax.data();
    c.ay = ay.data();
    return c;
  }
};

Camera camera(double x, double y, double tilt, int w, int h) {
  Camera c;
  const Eigen::Matrix3d down = (Eigen::Matrix3d() << 1, 0, 0, 0, -1, 0, 0, 0, -1).finished();
  c.R = down * Eigen::AngleAxisd(tilt, Eigen::Vector3d(0.6, 0.8, 0)).toRotationMatrix();
  c.C = Eigen::Vector3d(x, y, 100);
  c.fx = 1.1 * w, c.fy = 1.1 * w, c.cx = w / 2.0 - 0.3, c.cy = h / 2.0 + 0.2;
  c.w = w, c.h = h;
  for (int i = 0; i < w; ++i) c.ax.push_back((i - c.cx) / c.fx);
  for (int i = 0; i < h; ++i) c.ay.push_back((i - c.cy) / c.fy);
  return c;
}

// A depth map of a wavy ground seen by `c`, with noise, outliers, holes and a few values
// that are not finite.
std::vector<float> depth_of(const Camera& c, std::mt19937& rng) {
  std::uniform_real_distribution<double> u(0, 1);
  std::vector<float> d((size_t)c.w * c.h);
  for (int r = 0; r < c.h; ++r)
    for (int k = 0; k < c.w; ++k) {
      const Eigen::Vector3d ray = c.R * Eigen::Vector3d(c.ax[(size_t)k], c.ay[(size_t)r], 1.0);
      // ground z = 3 sin(x / 7) cos(y / 5), found by a few fixed-point steps along the ray
      double t = 100.0 / -ray.z();
      for (int it = 0; it < 8; ++it) {
        const Eigen::Vector3d X = c.C + t * ray;
        t = (c.C.z() - 3 * std::sin(X.x() / 7) * std::cos(X.y() / 5)) / -ray.z();
      }
      double z = t * (1 + 0.003 * (u(rng) - 0.5));
      const double roll = u(rng);
      if (roll < 0.05) z *= 0.8;
      else if (roll < 0.07) z = 0;
      else if (roll < 0.075) z = std::numeric_limits<double>::quiet_NaN();
      else if (roll < 0.077) z = std::numeric_limits<double>::infinity();
      d[(size_t)r * c.w + k] = (float)z;
    }
  return d;
}

struct Proj {
  double z, u, v;
};
Proj project(const Camera& c, const Eigen::Vector3d& P) {
  const Eigen::Vector3d y = c.R.transpose() * (P - c.C);
  return {y.z(), c.fx * y.x() / y.z() + c.cx, c.fy * y.y() / y.z() + c.cy};
}
Eigen::Vector3d point(const Camera& c, int k, int r, double z) {
  const Eigen::Vector3d x(c.ax[(size_t)k] * z, c.ay[(size_t)r] * z, z);
  return c.C + c.R * x;
}

// The one-pixel form of both checks: the removal mask (two-way) or the keep mask.
std::vector<std::uint8_t> one_pixel(bool geo, const Camera& ref, const std::vector<float>& d,
                                    const std::vector<float>& cost, float max_cost,
                                    const std::vector<const Camera*>& sc, const std::vector<const std::vector<float>*>& sd,
                                    const Params& p) {
  std::vector<std::uint8_t> out(d.size(), 0);
  for (int y = 0; y < ref.h; ++y)
    for (int x = 0; x < ref.w; ++x) {
      const size_t i = (size_t)y * ref.w + x;
      if (!(d[i] > 0) || (geo && !(cost[i] < max_cost))) continue;
      const Eigen::Vector3d P = point(ref, x, y, d[i]);
      int fail = 0, agree = 0, count = 0;
      for (size_t j = 0; j < sc.size(); ++j) {
        const Camera& s = *sc[j];
        const Proj q = project(s, P);
        const double lo = geo ? 1 : 0, m = geo ? 2 : 1;
        if (!(q.z > 0.5 && q.u >= lo && q.v >= lo && q.u < s.w - m && q.v < s.h - m)) continue;
        const int xs = (int)std::nearbyint(q.u), ys = (int)std::nearbyint(q.v);
        const double ds = (*sd[j])[(size_t)ys * s.w + xs];
        if (!(ds > 0)) continue;
        if (geo && !(std::abs(ds - q.z) / q.z < p.depth_tol)) continue;
        const Proj e = project(ref, point(s, xs, ys, ds));
        const double ex = e.u - x, ey = e.v - y;
        if (std::isnan(ex) || std::isnan(ey)) {
          if (!geo && (std::isinf(ex) || std::isinf(ey))) ++fail;
          continue;
        }
        const bool in = below(ex, ey, p.tol, geo);
        count += in;
        (in ? agree : fail) += 1;
      }
      out[i] = geo ? count >= p.min_consistent : fail > agree;
    }
  return out;
}

struct Scene {
  Camera ref = camera(0, 0, 0.05, 97, 61);
  std::vector<Camera> cams = {camera(12, 3, -0.1, 97, 61), camera(-9, 8, 0.15, 83, 70), camera(2, -14, 0.0, 101, 55)};
  std::vector<float> d, cost;
  std::vector<std::vector<float>> sd;
  Scene() {
    std::mt19937 rng(7);
    d = depth_of(ref, rng);
    for (const Camera& c : cams) sd.push_back(depth_of(c, rng));
    std::uniform_real_distribution<float> cu(0, 1);
    for (size_t i = 0; i < d.size(); ++i) cost.push_back(cu(rng));
  }
  // Both masks of both builds for sources `use`, each against the one-pixel form.
  void expect_one_pixel(const std::vector<int>& use, const Params& p, const std::string& what) const {
    std::vector<const Camera*> sc;
    std::vector<const std::vector<float>*> sdp;
    std::vector<Source> src;
    for (int j : use) {
      sc.push_back(&cams[(size_t)j]);
      sdp.push_back(&sd[(size_t)j]);
      src.push_back({cams[(size_t)j].cam(), cams[(size_t)j].w, cams[(size_t)j].h, sd[(size_t)j].data(),
                     (size_t)cams[(size_t)j].w});
    }
    for (const bool geo : {false, true}) {
      const std::vector<std::uint8_t> want = one_pixel(geo, ref, d, cost, 0.7f, sc, sdp, p);
      for (const bool portable : {false, true}) {
        std::vector<std::uint8_t> got(d.size(), 0);
        Map m{};
        m.cam = ref.cam();
        m.w = ref.w, m.h = ref.h;
        m.d = d.data(), m.d_stride = (size_t)ref.w;
        m.cost = cost.data(), m.cost_stride = (size_t)ref.w, m.max_cost = 0.7f;
        m.out = got.data(), m.out_stride = (size_t)ref.w;
        if (geo)
          geo_map(m, src, p, portable);
        else
          lr_map(m, src, p, portable);
        ASSERT_EQ(got, want) << what << ", geo " << geo << ", portable " << portable;
      }
    }
  }
};

TEST(SorvilCheckRows, BothBuildsGiveTheOnePixelMasks) {
  const Scene sc;
  // Limits: the usual, a small one, a zero and a negative one.
  for (const double tol : {1.5, 0.25, 0.0, -1.0})
    for (const long long min_consistent : {1LL, 2LL})
      sc.expect_one_pixel({0, 1, 2}, {tol, 0.02, min_consistent},
                          "tol " + std::to_string(tol) + ", min " + std::to_string(min_consistent));
}

TEST(SorvilCheckRows, LimitsAtAPixelsOwnOffsetAndDepthRatio) {
  // With one source each mask bit is one comparison. Limits set to a pixel's own offset
  // length or depth ratio put that pixel on the boundary, where a value computed
  // differently by a single bit would change the answer (<= in one check, < in the other).
  const Scene sc;
  const Camera& ref = sc.ref;
  const Camera& s = sc.cams[0];
  int tried = 0;
  for (int y = 3; y < ref.h && tried < 40; y += 7)
    for (int x = 2; x < ref.w && tried < 40; x += 11) {
      const size_t i = (size_t)y * ref.w + x;
      if (!(sc.d[i] > 0 && std::isfinite(sc.d[i]))) continue;
      const Proj q = project(s, point(ref, x, y, sc.d[i]));
      if (!(q.z > 0.5 && q.u >= 1 && q.v >= 1 && q.u < s.w - 2 && q.v < s.h - 2)) continue;
      const int xs = (int)std::nearbyint(q.u), ys = (int)std::nearbyint(q.v);
      const double ds = sc.sd[0][(size_t)ys * s.w + xs];
      if (!(ds > 0 && std::isfinite(ds))) continue;
      const Proj e = project(ref, point(s, xs, ys, ds));
      const double len = std::hypot(e.u - x, e.v - y), ratio = std::abs(ds - q.z) / q.z;
      sc.expect_one_pixel({0}, {len, 1e9, 1}, "offset of " + std::to_string(x) + ", " + std::to_string(y));
      sc.expect_one_pixel({0}, {1e9, ratio, 1}, "ratio of " + std::to_string(x) + ", " + std::to_string(y));
      ++tried;
    }
  EXPECT_EQ(tried, 40);
}

}  // namespace
}  // namespace velmora::sorvil::rows
