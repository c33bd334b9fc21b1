// The PatchMatch engine on the device against a host port of its random stream and its
// matching cost, on a textured plane tilted 20 degrees seen by four cameras, and its
// failure paths.
#include "dense/sorvil/engine.hpp"

#include <gtest/gtest.h>

#include <Eigen/Geometry>
#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <thread>

#include "base/errors.hpp"
#include "dense/sorvil/kernel_port_test.hpp"
#include "dense/sorvil/views.hpp"
#include "platform/gpu/device.hpp"

namespace velmora::sorvil {
namespace {

using port::cost_at;
using port::hash;
using port::rand_normal;
using port::rnd;
using HostLaunch = port::Launch;

// ------------------------------------------------------------ the tilted plane
constexpr double kTilt = 20.0 * M_PI / 180.0;

// Smooth value noise: random levels on a 1.5 m lattice, interpolated with a cubic fade.
double lattice(long long i, long long j) {
  uint32_t h = hash((uint32_t)(i + 100000), (uint32_t)(j + 100000), 3u, 11u);
  return (double)(h & 0xFFFF) / 65535.0;
}
double texture(double x, double y) {
  const double s = 1.5, gx = x / s, gy = y / s;
  const long long i = (long long)std::floor(gx), j = (long long)std::floor(gy);
  const double fx = gx - (double)i, fy = gy - (double)j;
  const double ux = fx * fx * (3 - 2 * fx), uy = fy * fy * (3 - 2 * fy);
  const double a = lattice(i, j), b = lattice(i + 1, j), c = lattice(i, j + 1), d = lattice(i + 1, j + 1);
  return 40 + 170 * ((a * (1 - ux) + b * ux) * (1 - uy) + (c * (1 - ux) + d * ux) * uy);
}

Eigen::Matrix3d down() {
  Eigen::Matrix3d R;
  R << 1, 0, 0, 0, -1, 0, 0, 0, -1;
  return R;
}

// Plane z = tan(tilt) y through the origin: n . X = 0 with the upward unit normal n.
const Eigen::Vector3d kPlaneN(0, -std::sin(kTilt), std::cos(kTilt));

double true_depth(const View& v, double u, double w) {
  const Eigen::Vector3d d = v.Rcw() * Eigen::Vector3d((u - v.cx()) / v.fx(), (w - v.cy()) / v.fy(), 1.0);
  return -kPlaneN.dot(v.C()) / kPlaneN.dot(d);
}

View plane_view(int i, Eigen::Vector3d C, int W = 200, int H = 150, bool flat = false,
                Eigen::Matrix3d R = down()) {
  View v;
  v.i = i;
  v.set_camera(W, H, 180.0, 180.0, W / 2.0 + 1.5, H / 2.0 - 1.0, R, C);
  cv::Mat bgr(H, W, CV_8UC3);
  for (int r = 0; r < H; ++r)
    for (int c = 0; c < W; ++c) {
      const double lam = true_depth(v, c, r);
      const Eigen::Vector3d X =
          v.C() + lam * (v.Rcw() * Eigen::Vector3d((c - v.cx()) / v.fx(), (r - v.cy()) / v.fy(), 1.0));
      const double t = flat ? 120.0 : texture(X.x(), X.y());
      const uchar g = cv::saturate_cast<uchar>(t);
      bgr.at<cv::Vec3b>(r, c) = cv::Vec3b(g, g, g);
    }
  Settings s;
  v.gray = working_gray(bgr, s.SCALE, 0.0, nullptr);
  v.bgr = bgr;
  return v;
}

std::vector<std::pair<int, View>> plane_views(bool flat = false) {
  std::vector<std::pair<int, View>> out;
  out.emplace_back(0, plane_view(0, {0, 0, 100}, 200, 150, flat));
  out.emplace_back(1, plane_view(1, {22, 0, 100}, 200, 150, flat));
  out.emplace_back(2, plane_view(2, {-3, 21, 101}, 200, 150, flat));
  out.emplace_back(3, plane_view(3, {-20, -8, 99}, 200, 150, flat));
  return out;
}

std::optional<gpu::Device> device() {
  auto d = gpu::available();
  if (d.empty()) return std::nullopt;
  return d.front();
}

HostLaunch host_launch(const std::vector<std::pair<int, View>>& vs, std::vector<int> keys,
                       int wstep = 2) {
  HostLaunch L;
  L.wstep = wstep;
  for (int k : keys) L.v.push_back(&vs[(size_t)k].second);
  const View& r = *L.v[0];
  for (size_t j = 1; j < L.v.size(); ++j) {
    const View& s = *L.v[j];
    const Eigen::Matrix3d R = s.Rcw().transpose() * r.Rcw();
    const Eigen::Vector3d t = s.Rcw().transpose() * (r.C() - s.C());
    for (int a = 0; a < 3; ++a)
      for (int b = 0; b < 3; ++b) L.rel.push_back((float)R(a, b));
    for (int a = 0; a < 3; ++a) L.rel.push_back((float)t(a));
  }
  return L;
}

bool margin(int x, int y, int w, int h, int bm) { return x < bm || y < bm || x >= w - bm || y >= h - bm; }

// ------------------------------------------------------------ tests
TEST(SorvilMode, FullOrWindowedByDeviceSizes) {
  const unsigned long long G = 1000000, A = 400000;
  struct Case {
    unsigned long long total_px, biggest_px, gmem, alloc;
    bool forced;
    int want;  // 0 full, 1 windowed, 2 MemoryError
  };
  const Case cases[] = {
      {300000, 10000, G, 600000, false, 0},     // exactly 0.6 of the memory: full
      {300001, 10000, G, 700000, false, 1},     // above 0.6: windowed
      {200001, 10000, G, A, false, 1},          // above one allocation: windowed
      {200000, 10000, G, A, false, 0},          // exactly one allocation: full
      {1000, 10, G, A, true, 1},                // forced
      {300001, 35714, G, 600000, false, 1},     // 7 x 2 x 35714 = 499996 bytes: fits half
      {300001, 35715, G, 600000, false, 2},     // 500010 > half
      {400, 28571, 2 * G, A, true, 1},          // 7 x 2 x 28571 = 399994 <= one allocation
      {400, 28572, 2 * G, A, true, 2},          // above one allocation
      {(1ull << 31) - 1, 1000, 1ull << 40, 1ull << 40, false, 0},  // below 2^31 pixels
      {1ull << 31, 1000, 1ull << 40, 1ull << 40, false, 1},        // 2^31 pixels: windowed
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.total_px) + " " + std::to_string(c.biggest_px));
    if (c.want == 2) {
      try {
        choose_windowed(c.total_px, c.biggest_px, c.forced, c.gmem, c.alloc, 6);
        ADD_FAILURE() << "no MemoryError";
      } catch (const MemoryError& e) {
        EXPECT_STREQ(e.what(), "anh khong vua bo nho GPU");
      }
    } else {
      EXPECT_EQ(choose_windowed(c.total_px, c.biggest_px, c.forced, c.gmem, c.alloc, 6), c.want == 1);
    }
  }
  // Exactly half the memory fits.
  EXPECT_TRUE(choose_windowed(1ull << 40, 500, false, 14000, 1ull << 40, 6));
  EXPECT_THROW(choose_windowed(1ull << 40, 501, false, 14000, 1ull << 40, 6), MemoryError);
}

class SorvilEngine : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dev_ = new std::optional<gpu::Device>(device());
    if (*dev_) views_ = new std::vector<std::pair<int, View>>(plane_views());
  }
  void SetUp() override {
    if (!*dev_) GTEST_SKIP() << "no OpenCL device";
  }
  static std::optional<gpu::Device>* dev_;
  static std::vector<std::pair<int, View>>* views_;
  static const std::vector<std::pair<int, View>>& views() { return *views_; }
  static const gpu::Device& dev() { return **dev_; }
};
std::optional<gpu::Device>* SorvilEngine::dev_ = nullptr;
std::vector<std::pair<int, View>>* SorvilEngine::views_ = nullptr;

TEST_F(SorvilEngine, DrawsMatchTheHostStreamBitForBit) {
  Engine e(dev(), views(), Settings{});
  EXPECT_FALSE(e.windowed());
  // Depth range [0, 1]: the first draw comes back unchanged as the depth.
  const DepthMap m = e.depth_map(0, {1, 2, 3}, 0.0, 1.0, 0, 77);
  const int bm = 5;
  int checked = 0;
  for (int y = 0; y < m.h; ++y)
    for (int x = 0; x < m.w; ++x) {
      const size_t id = (size_t)y * m.w + x;
      if (margin(x, y, m.w, m.h, bm)) {
        ASSERT_EQ(m.depth[id], 0.0f);
        ASSERT_EQ(m.cost[id], 2.0f);
        ASSERT_EQ(m.normal[3 * id + 2], -1.0f);
        continue;
      }
      uint32_t st = hash((uint32_t)x, (uint32_t)y, 7u, 77u) | 1u;
      const float d = rnd(st);
      const View& r = views()[0].second;
      const Eigen::Vector3f n =
          rand_normal(((float)x - (float)r.cx()) / (float)r.fx(), ((float)y - (float)r.cy()) / (float)r.fy(), st);
      ASSERT_EQ(m.depth[id], d) << x << "," << y;
      for (int a = 0; a < 3; ++a) ASSERT_NEAR(m.normal[3 * id + a], n(a), 2e-6f);
      ++checked;
    }
  EXPECT_GT(checked, 10000);
}

TEST_F(SorvilEngine, CostsOfGivenPlanesMatchTheHostPort) {
  Engine e(dev(), views(), Settings{});
  const View& r = views()[0].second;
  const int w = r.w, h = r.h;
  std::mt19937 rng(5);
  std::normal_distribution<float> jitter(0.0f, 0.15f);
  std::vector<float> d0((size_t)w * h), n0(3 * (size_t)w * h);
  const Eigen::Vector3d nc = r.Rcw().transpose() * kPlaneN;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const size_t id = (size_t)y * w + x;
      // The true plane on the left half, perturbed planes on the right.
      Eigen::Vector3f n = nc.cast<float>();
      float d = (float)true_depth(r, x, y);
      if (x >= w / 2) {
        n += Eigen::Vector3f(jitter(rng), jitter(rng), jitter(rng));
        n.normalize();
        d *= 1.0f + jitter(rng) * 0.1f;
      }
      d0[id] = d;
      for (int a = 0; a < 3; ++a) n0[3 * id + a] = n(a);
    }
  const DepthInit init{d0.data(), d0.size(), n0.data(), n0.size()};
  const HostLaunch L = host_launch(views(), {0, 1, 2, 3});
  for (unsigned seed : {1u, 9u}) {
    const DepthMap m = e.depth_map(0, {1, 2, 3}, 50.0, 200.0, 0, seed, &init);
    double worst = 0;
    int low = 0, flips = 0;
    for (int y = 5; y < h - 5; ++y)
      for (int x = 5; x < w - 5; ++x) {
        const size_t id = (size_t)y * w + x;
        ASSERT_EQ(m.depth[id], d0[id]);
        const float c = cost_at(L, x, y, d0[id], {n0[3 * id], n0[3 * id + 1], n0[3 * id + 2]});
        // Multiply-add contraction on the device can move a sample across the edge of a
        // source image (2.0 against a valid cost): counted apart.
        if (std::fabs(c - m.cost[id]) > 1e-4) {
          ++flips;
          EXPECT_TRUE(c == 2.0f || m.cost[id] == 2.0f) << x << "," << y << " " << c << " " << m.cost[id];
        } else {
          worst = std::max(worst, (double)std::fabs(c - m.cost[id]));
        }
        if (x < w / 2 && m.cost[id] < 0.2f) ++low;
      }
    EXPECT_LT(worst, 1e-4);
    EXPECT_LT(flips, (w - 10) * (h - 10) / 200);
    // The true plane correlates on most of the half where the sources see it.
    EXPECT_GT(low, (w / 2 - 5) * (h - 10) / 2);
  }
}

TEST_F(SorvilEngine, RecoversTheTiltedPlane) {
  Engine e(dev(), views(), Settings{});
  const View& r = views()[0].second;
  const DepthMap m = e.depth_map(0, {1, 2, 3}, 70.0, 140.0, 6, 1);
  const Eigen::Vector3d nc = r.Rcw().transpose() * kPlaneN;
  // On the pixels at least two sources see (matched: cost below 0.5). Six iterations
  // settle the depth; the normal, which moves a source sample by hundredths of a pixel
  // per degree here, is still converging (median about 4 degrees, 2 after 16).
  int seen = 0, depth_ok = 0, total = 0;
  std::vector<double> angs;
  for (int y = 5; y < m.h - 5; ++y)
    for (int x = 5; x < m.w - 5; ++x) {
      const size_t id = (size_t)y * m.w + x;
      ++total;
      if (!(m.cost[id] < 0.5f)) continue;
      ++seen;
      const double td = true_depth(r, x, y);
      const Eigen::Vector3d n(m.normal[3 * id], m.normal[3 * id + 1], m.normal[3 * id + 2]);
      angs.push_back(std::acos(std::clamp(n.normalized().dot(nc), -1.0, 1.0)) * 180 / M_PI);
      depth_ok += std::fabs(m.depth[id] - td) / td < 0.005;
    }
  EXPECT_GE(seen, 0.8 * total);
  EXPECT_GE(depth_ok, 0.97 * seen) << depth_ok << " of " << seen;
  std::sort(angs.begin(), angs.end());
  EXPECT_LT(angs[angs.size() / 2], 5.0);
  EXPECT_LT(angs[angs.size() * 8 / 10], 10.0);
  // The same seed gives the same maps; windowed mode gives the full mode's maps.
  const DepthMap again = e.depth_map(0, {1, 2, 3}, 70.0, 140.0, 6, 1);
  EXPECT_EQ(std::memcmp(again.depth.data(), m.depth.data(), m.depth.size() * 4), 0);
  Engine wnd(dev(), views(), Settings{}, true);
  EXPECT_TRUE(wnd.windowed());
  EXPECT_TRUE(wnd.off().empty());
  const DepthMap mw = wnd.depth_map(0, {1, 2, 3}, 70.0, 140.0, 6, 1);
  EXPECT_EQ(std::memcmp(mw.depth.data(), m.depth.data(), m.depth.size() * 4), 0);
  EXPECT_EQ(std::memcmp(mw.normal.data(), m.normal.data(), m.normal.size() * 4), 0);
  EXPECT_EQ(std::memcmp(mw.cost.data(), m.cost.data(), m.cost.size() * 4), 0);
  // Another seed changes the draws.
  const DepthMap other = e.depth_map(0, {1, 2, 3}, 70.0, 140.0, 0, 2);
  const DepthMap first = e.depth_map(0, {1, 2, 3}, 70.0, 140.0, 0, 1);
  EXPECT_NE(std::memcmp(other.depth.data(), first.depth.data(), first.depth.size() * 4), 0);
}

TEST_F(SorvilEngine, EdgeCases) {
  Engine e(dev(), views(), Settings{});
  const View& r = views()[0].second;
  const int w = r.w, h = r.h;
  const size_t n = (size_t)w * h;
  auto inner = [&](const DepthMap& m, int bm, auto&& f) {
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        const size_t id = (size_t)y * w + x;
        if (margin(x, y, w, h, bm)) {
          ASSERT_EQ(m.depth[id], 0.0f);
          ASSERT_EQ(m.cost[id], 2.0f);
          ASSERT_EQ(m.normal[3 * id], 0.0f);
          ASSERT_EQ(m.normal[3 * id + 2], -1.0f);
        } else {
          f(id);
        }
      }
  };
  {
    SCOPED_TRACE("one source: every textured pixel 2.0, the starting hypotheses stay");
    const DepthMap m0 = e.depth_map(0, {1}, 70.0, 140.0, 0, 3);
    const DepthMap m = e.depth_map(0, {1}, 70.0, 140.0, 2, 3);
    inner(m, 5, [&](size_t id) {
      ASSERT_EQ(m.cost[id], 2.0f);
      ASSERT_EQ(m.depth[id], m0.depth[id]);
    });
    const DepthMap none = e.depth_map(0, {}, 70.0, 140.0, 1, 3);
    inner(none, 5, [&](size_t id) { ASSERT_EQ(none.cost[id], 2.0f); });
  }
  {
    SCOPED_TRACE("untextured views: 1.0 for every valid plane");
    Engine flat(dev(), plane_views(true), Settings{});
    const DepthMap m = flat.depth_map(0, {1, 2, 3}, 70.0, 140.0, 2, 3);
    inner(m, 5, [&](size_t id) { ASSERT_TRUE(m.cost[id] == 1.0f || m.cost[id] == 2.0f); });
  }
  {
    SCOPED_TRACE("starting maps: bounds kept, zero, negative, out of range and NaN replaced");
    std::vector<float> d0(n, 100.0f), n0(3 * n);
    for (size_t k = 0; k < n; ++k) {
      n0[3 * k] = 0;
      n0[3 * k + 1] = 0.3420201f;
      n0[3 * k + 2] = -0.9396926f;
    }
    const float special[] = {70.0f, 140.0f, 0.0f, -5.0f, 69.9f, 140.5f, NAN, 100.0f};
    for (size_t k = 0; k < n; ++k) d0[k] = special[k % 8];
    size_t id_nan = (size_t)20 * w + 20;
    while (id_nan % 8 != 0) ++id_nan;
    n0[3 * id_nan + 1] = NAN;  // a kept depth with a NaN normal
    const DepthInit init{d0.data(), n, n0.data(), 3 * n};
    const DepthMap m = e.depth_map(0, {1, 2, 3}, 70.0, 140.0, 0, 4, &init);
    inner(m, 5, [&](size_t id) {
      const size_t k = id % 8;
      const bool kept = (k <= 1 || k == 7) && id != id_nan;
      if (kept) {
        ASSERT_EQ(m.depth[id], d0[id]);
        ASSERT_EQ(m.normal[3 * id + 1], n0[3 * id + 1]);
      } else {
        ASSERT_TRUE(m.depth[id] >= 70.0f && m.depth[id] <= 140.0f) << id << " " << m.depth[id];
        ASSERT_NE(m.depth[id], d0[id]);
      }
    });
  }
  {
    SCOPED_TRACE("window step 3: a 7-pixel margin");
    Engine e3(dev(), views(), Settings{}, false, 3);
    EXPECT_EQ(e3.wstep(), 3);
    const DepthMap m = e3.depth_map(0, {1, 2, 3}, 70.0, 140.0, 1, 1);
    inner(m, 7, [&](size_t id) { ASSERT_GT(m.depth[id], 0.0f); });
  }
  {
    SCOPED_TRACE("source order does not change the cost");
    const DepthMap a = e.depth_map(0, {1, 2, 3}, 70.0, 140.0, 0, 6);
    const DepthMap b = e.depth_map(0, {3, 1, 2}, 70.0, 140.0, 0, 6);
    EXPECT_EQ(std::memcmp(a.cost.data(), b.cost.data(), n * 4), 0);
  }
  // Offsets of full mode: the pixels of the views before, in order.
  ASSERT_EQ(e.off().size(), 4u);
  EXPECT_EQ(e.off()[0].second, 0);
  EXPECT_EQ(e.off()[3].second, 3 * (long long)n);
}

TEST_F(SorvilEngine, BadInputsRaiseAndFreeEverything) {
  const long long before = live_buffers();
  {
    Engine e(dev(), views(), Settings{});
    EXPECT_EQ(live_buffers(), before + 1);
    EXPECT_THROW(e.depth_map(9, {1}, 70, 140), KeyError);
    EXPECT_THROW(e.depth_map(0, {1, 9}, 70, 140), KeyError);
    EXPECT_THROW(e.depth_map(0, {1, 0}, 70, 140), ValueError);
    EXPECT_THROW(e.depth_map(0, std::vector<int>(17, 1), 70, 140), ValueError);
    std::vector<float> d0(10), n0(30);
    const DepthInit bad{d0.data(), d0.size(), n0.data(), n0.size()};
    EXPECT_THROW(e.depth_map(0, {1, 2}, 70, 140, 1, 1, &bad), ValueError);
    EXPECT_EQ(live_buffers(), before + 1);
    e.depth_map(0, {1, 2}, 70, 140, 1, 1);
    EXPECT_EQ(live_buffers(), before + 1);
    // A full engine refuses a view whose size no longer matches its upload.
    View small = views()[1].second;
    small.w = 10;
    EXPECT_THROW(e.set_view(1, small), ValueError);
  }
  EXPECT_EQ(live_buffers(), before);
  EXPECT_THROW(Engine(dev(), {}, Settings{}), ValueError);
  for (long long ws : {0LL, -1LL}) EXPECT_THROW(Engine(dev(), views(), Settings{}, false, ws), ValueError);
  {
    // A grey image not of the view's own size, or not int16: named, nothing uploaded.
    auto vs = views();
    vs[2].second.gray = vs[2].second.gray(cv::Rect(0, 0, 100, 100)).clone();
    try {
      Engine bad(dev(), vs, Settings{});
      ADD_FAILURE();
    } catch (const ValueError& e) {
      EXPECT_NE(std::string(e.what()).find("view 2"), std::string::npos) << e.what();
    }
    vs = views();
    vs[1].second.gray.convertTo(vs[1].second.gray, CV_32F);
    EXPECT_THROW(Engine(dev(), vs, Settings{}), ValueError);
    // Windowed engines check the views of each call.
    vs = views();
    Engine wnd(dev(), vs, Settings{}, true);
    View v3 = vs[3].second;
    v3.gray = cv::Mat(5, 5, CV_16S, cv::Scalar(0));
    wnd.set_view(3, v3);
    EXPECT_THROW(wnd.depth_map(0, {1, 3}, 70, 140), ValueError);
    EXPECT_EQ(live_buffers(), before);
  }
  {
    Settings s;
    s.KERNEL += "\n#error broken on purpose\n";
    try {
      Engine bad(dev(), views(), s);
      ADD_FAILURE();
    } catch (const RuntimeError& e) {
      const std::string what = e.what();
      EXPECT_NE(what.find("OpenCL program build failed"), std::string::npos) << what;
      EXPECT_NE(what.find("broken on purpose"), std::string::npos) << what;
    }
  }
  EXPECT_EQ(live_buffers(), before);
}

TEST_F(SorvilEngine, TwoEnginesOnTwoThreads) {
  Settings s;
  s.KERNEL += "\n// a source of its own, compiled once for both engines\n";
  const long long built = gpu::programs_built();
  Engine a(dev(), views(), s);
  Engine b(dev(), views(), s, true);
  EXPECT_EQ(gpu::programs_built(), built + 1);
  const DepthMap want = a.depth_map(1, {0, 2, 3}, 70, 140, 2, 5);
  DepthMap ga, gb;
  std::thread ta([&] { ga = a.depth_map(1, {0, 2, 3}, 70, 140, 2, 5); });
  std::thread tb([&] { gb = b.depth_map(1, {0, 2, 3}, 70, 140, 2, 5); });
  ta.join();
  tb.join();
  EXPECT_EQ(std::memcmp(ga.depth.data(), want.depth.data(), want.depth.size() * 4), 0);
  EXPECT_EQ(std::memcmp(gb.depth.data(), want.depth.data(), want.depth.size() * 4), 0);
}

}  // namespace
}  // namespace velmora::sorvil
