// The device's tile volumes against the processor's level projection and aggregation
// on a synthetic block: textured ground, a grid of slightly tilted cameras.
#include "platform/gpu/dense_gpu.hpp"

#include <gtest/gtest.h>

#include <Eigen/Geometry>
#include <cmath>
#include <random>

#include "base/errors.hpp"
#include "photo/lumarch/dense/sgm.hpp"
#include "photo/lumarch/dense/sweep.hpp"

namespace velmora::gpu {
namespace {

namespace lm = velmora::lumarch;

// Waves of unrelated lengths and directions keep one patch from looking like its neighbour, so the
// right height gives a distinct lowest cost.
double texture(double x, double y) {
  return std::sin(1.7 * x) * std::cos(1.1 * y) + 0.6 * std::sin(0.9 * x + 2.3 * y) +
         0.4 * std::cos(3.7 * x - 0.8 * y) + 0.3 * std::sin(5.3 * y + 0.2 * x * y);
}
// The ground height of the scene: a gentle hill.
double ground(double x, double y) { return 2.0 * std::sin(0.05 * x) * std::cos(0.04 * y); }

// Twenty cameras in a 5 x 4 grid, 25 m apart and 90 to 102 m up. At 90 m an image covers about 103
// m of ground across its width, so each spot is seen by several of them. Each image is rendered by
// following its pixels' rays to the ground.
struct Scene {
  scene::Cameras cams;
  std::vector<cv::Mat> imgs;
  std::vector<lm::GrayEntry> entries;
  std::vector<double> levels;
  lm::Settings s;

  Scene() {
    const double f = 700, W = 800, H = 600, sc = 0.5;
    // The fixed seed gives the same tilts on every run.
    std::mt19937 rng(3);
    std::uniform_real_distribution<double> tilt(-0.08, 0.08);
    for (int gy = 0; gy < 4; ++gy)
      for (int gx = 0; gx < 5; ++gx) {
        // Looking down: x east, y south, z down, then a small random tilt.
        Eigen::Matrix3d R0;
        R0 << 1, 0, 0, 0, -1, 0, 0, 0, -1;
        const Eigen::Matrix3d T = (Eigen::AngleAxisd(tilt(rng), Eigen::Vector3d::UnitX()) *
                                   Eigen::AngleAxisd(tilt(rng), Eigen::Vector3d::UnitY()))
                                      .toRotationMatrix();
        cams.push_back(scene::pinhole(T * R0, Eigen::Vector3d(gx * 25.0, gy * 25.0, 90.0 + 3 * gx),
                                      f, W / 2 + 3, H / 2 - 2));
      }
    const int gw = (int)(W * sc), gh = (int)(H * sc);
    for (size_t i = 0; i < cams.size(); ++i) {
      cv::Mat g(gh, gw, CV_32F);
      const Eigen::Matrix3d& R = cams[i].R;
      const Eigen::Vector3d& C = cams[i].C;
      for (int r = 0; r < gh; ++r)
        for (int c = 0; c < gw; ++c) {
          // The centre of grey pixel c in photograph pixels: c = 0 at scale 0.5 gives 1.0. This is
          // the inverse of the half-pixel shift in the engine's camera tables.
          const double u = (c + 0.5) / sc, v = (r + 0.5) / sc;
          const Eigen::Vector3d d =
              R * Eigen::Vector3d((u - cams[i].cx()) / f, (v - cams[i].cy()) / f, 1);
          // The ray's ground point by a few fixed-point steps on the height.
          double z = 0;
          Eigen::Vector3d P;
          // The hill is never steeper than about 1 in 10, so each step shrinks the height error
          // strongly and six are plenty.
          for (int it = 0; it < 6; ++it) {
            P = C + d * ((z - C.z()) / d.z());
            z = ground(P.x(), P.y());
          }
          g.at<float>(r, c) = (float)texture(P.x(), P.y());
        }
      imgs.push_back(g);
    }
    for (size_t i = 0; i < cams.size(); ++i) entries.push_back({imgs[i], sc});
    // 33 levels, from -8 to 8 m in steps of 0.5 m.
    for (int k = -16; k <= 16; ++k) levels.push_back(0.5 * k);
  }

  scene::Cameras gcams() const { return cams; }
  // `keep` is left null because the pixels belong to the static scene, which outlives the engines
  // made in the tests.
  std::vector<GrayImage> gray() const {
    std::vector<GrayImage> out(imgs.size());
    for (size_t i = 0; i < imgs.size(); ++i)
      out[i] = {imgs[i].ptr<float>(), imgs[i].rows, imgs[i].cols, imgs[i].step1(), 0.5, nullptr};
    return out;
  }
};

// Built on first use and shared by the tests, since rendering the images is the slow part.
const Scene& scene() {
  static const Scene s;
  return s;
}

// Null when there is no device, which lets a test skip itself instead of failing.
std::unique_ptr<DenseGPU> engine(const Settings& s = {}) {
  auto devs = available();
  if (devs.empty()) return nullptr;
  return std::make_unique<DenseGPU>(devs.front(), scene().gcams(), scene().gray(), scene().levels,
                                    s);
}

struct Tile {
  double x0c, y0c, res;
  int h, w;
  std::vector<double> pz;
  std::vector<int> views;
};

// Tile k of a spread over the block, its prior a smooth surface off the ground by up to
// a few metres, and the cameras within reach.
Tile make_tile(int k) {
  const Scene& sc = scene();
  Tile t;
  // Resolution, height and width follow cycles of different length, so that the tiles differ in
  // shape and the engine's buffers are used at many sizes.
  t.res = k % 3 == 0 ? 0.25 : 0.5;
  t.h = 24 + 7 * (k % 4);
  t.w = 20 + 9 * (k % 5);
  t.x0c = 5.0 + 4.7 * k;
  t.y0c = 60.0 - 2.3 * k;
  t.pz.resize((size_t)t.h * t.w);
  for (int r = 0; r < t.h; ++r)
    for (int c = 0; c < t.w; ++c) {
      const double x = t.x0c + c * t.res, y = t.y0c - r * t.res;
      // The prior lies between 0.8 m below and 2.2 m above the ground, so the true height stays
      // well inside the levels and away from both ends.
      t.pz[(size_t)r * t.w + c] = ground(x, y) + 1.5 * std::sin(0.1 * x + k) + 0.7;
    }
  for (size_t i = 0; i < sc.cams.size(); ++i)
    if (std::hypot(sc.cams[i].C.x() - t.x0c, sc.cams[i].C.y() - t.y0c) < 60)
      t.views.push_back((int)i);
  return t;
}

// The reference volume for a tile, laid out like the engine's. `run` only points at the settings,
// cameras and images, so these have to live until fast_levels() returns.
std::vector<float> cpu_volume(const Tile& t, bool sgm, bool var, bool eight, double p1, double p2) {
  const Scene& sc = scene();
  lm::Settings s;
  s.COST_MODE = var ? "var" : "mad";
  s.SGM = sgm;
  lm::SweepRun run;
  run.cams = &sc.cams;
  run.s = &s;
  run.levels = sc.levels;
  for (const auto& e : sc.entries) run.gray.push_back(&e);
  const size_t n = (size_t)t.h * t.w;
  std::vector<double> XX(n), YY(n);
  for (int r = 0; r < t.h; ++r)
    for (int c = 0; c < t.w; ++c) {
      XX[(size_t)r * t.w + c] = t.x0c + c * t.res;
      YY[(size_t)r * t.w + c] = t.y0c - r * t.res;
    }
  std::vector<float> vol(sc.levels.size() * n);
  lm::fast_levels(run, t.views, XX, YY, t.pz, vol.data(), t.h, t.w);
  if (sgm) vol = lm::sgm_aggregate(vol.data(), sc.levels.size(), t.h, t.w, p1, p2, eight);
  return vol;
}

// `fp64` comes last and defaults to true, so only the modes testing single precision have to name
// it.
struct Mode {
  bool sgm, var, eight, fp64 = true;
};

TEST(DenseGpu, TilesMatchTheProcessorPath) {
  auto e = engine();
  if (!e) GTEST_SKIP() << "no OpenCL device";
  EXPECT_FALSE(e->paged());
  Settings single;
  single.DEVICE_FP64 = false;
  auto e32 = engine(single);
  const size_t nl = scene().levels.size();
  for (Mode m : {Mode{true, false, false}, Mode{true, true, false}, Mode{true, false, true},
                 Mode{true, true, true}, Mode{false, false, false}, Mode{false, true, false},
                 Mode{true, false, false, false}, Mode{false, true, false, false}}) {
    double worst = 0;
    size_t same = 0, cells = 0, confident = 0;
    for (int k = 0; k < 20; ++k) {
      const Tile t = make_tile(k);
      ASSERT_GE(t.views.size(), 4u);
      // cpu_volume() is given no window, so this has to be the one the processor path uses by
      // itself: 3 with aggregation and 7 without.
      const long long win = m.sgm ? 3 : 7;
      const std::vector<float> ref = cpu_volume(t, m.sgm, m.var, m.eight, 0.1, 0.6);
      const std::vector<float> got =
          (m.fp64 ? e : e32)
              ->tile_volume(t.views, t.x0c, t.y0c, t.res, t.pz.data(), t.h, t.w, 0.1, 0.6, win,
                            m.sgm, m.var, m.eight);
      ASSERT_EQ(got.size(), ref.size());
      const size_t n = (size_t)t.h * t.w;
      for (size_t i = 0; i < got.size(); ++i)
        worst = std::max(worst, (double)std::fabs(got[i] - ref[i]));
      // Compares the level each side would choose for a cell. On equal costs both keep the lower
      // index, so ties do not count as differences by themselves.
      for (size_t c = 0; c < n; ++c) {
        size_t a = 0, b = 0;
        for (size_t l = 1; l < nl; ++l) {
          if (ref[l * n + c] < ref[a * n + c]) a = l;
          if (got[l * n + c] < got[b * n + c]) b = l;
        }
        same += a == b;
        // A cell counts as confident when its best cost is clearly low and lies at neither end of
        // the levels. This guards against both sides agreeing on a volume that says nothing.
        confident += ref[a * n + c] < 0.8f && a > 0 && a + 1 < nl;
        ++cells;
      }
    }
    SCOPED_TRACE(testing::Message() << "sgm " << m.sgm << " var " << m.var << " eight " << m.eight
                                    << " fp64 " << m.fp64);
    EXPECT_LE(worst, 1e-4);
    // One cell in a thousand may differ, because two almost equal levels can swap on a rounding
    // difference within the tolerance above.
    EXPECT_GE((double)same, 0.999 * (double)cells);
    // The block is textured and seen by several cameras: most cells find a clear level.
    EXPECT_GT(confident, cells / 4);
  }
}

TEST(DenseGpu, FewerThanTwoViewsAfterTheDepthGuardGiveTheFallback) {
  auto e = engine();
  if (!e) GTEST_SKIP() << "no OpenCL device";
  Tile t = make_tile(4);
  // Cameras 90, 93 and 96 m up over a prior at 86 m: with levels down to -8 m only the
  // highest stays more than 1 m in front of every cell.
  t.views = {0, 1, 2};
  // Leaving the tilt aside, the depths are 4, 7 and 10 m. The level at 8 m takes them to -4, -1
  // and 2, and only the last is above 1.
  for (double& z : t.pz) z = 86.0;
  for (bool var : {false, true}) {
    const std::vector<float> got = e->tile_volume(t.views, t.x0c, t.y0c, t.res, t.pz.data(), t.h,
                                                  t.w, 0.1, 0.6, 3, true, var, false);
    const std::vector<float> ref = cpu_volume(t, true, var, false, 0.1, 0.6);
    // Exact equality is right here: the engine returns its constant without running a kernel, and
    // the processor path has to come out at the same 2 after aggregation.
    EXPECT_EQ(got, ref);
    EXPECT_EQ(got.front(), 2.0f);
  }
}

TEST(DenseGpu, MoreViewsThanAWorkItemKeeps) {
  auto e = engine();
  if (!e) GTEST_SKIP() << "no OpenCL device";
  // Past 64 views the device samples every view twice; cameras listed more than once
  // make such a tile out of the block's 20.
  Tile t = make_tile(7);
  // Copied because a vector cannot insert a range of its own elements. Repeating the whole list
  // keeps each camera's weight equal.
  const std::vector<int> once = t.views;
  while (t.views.size() <= 64) t.views.insert(t.views.end(), once.begin(), once.end());
  for (bool var : {false, true}) {
    const auto ref = cpu_volume(t, true, var, false, 0.1, 0.6);
    const auto got = e->tile_volume(t.views, t.x0c, t.y0c, t.res, t.pz.data(), t.h, t.w, 0.1, 0.6,
                                    3, true, var, false);
    double worst = 0;
    for (size_t i = 0; i < got.size(); ++i)
      worst = std::max(worst, (double)std::fabs(got[i] - ref[i]));
    EXPECT_LE(worst, 1e-4);
  }
}

TEST(DenseGpu, PagedEngineRefillsItsSlots) {
  if (available().empty()) GTEST_SKIP() << "no OpenCL device";
  const Scene& sc = scene();
  const long long img = (long long)sc.imgs[0].total() * 4;
  Settings s;
  // Room for four and a half images: 2160000 bytes over 480000 per image gives 4 slots, while the
  // 20 images together do not fit.
  s.MEM_BUDGET = 4 * img + img / 2;
  auto e = engine(s);
  ASSERT_TRUE(e->paged());
  EXPECT_EQ(e->nslots(), 4);
  auto full = engine();
  // Tiles whose views change from one to the next, all within 4 photographs.
  for (int k = 0; k < 6; ++k) {
    Tile t = make_tile(k);
    t.views.resize(4);
    if (k % 2) std::reverse(t.views.begin(), t.views.end());
    std::sort(t.views.begin(), t.views.end());
    const auto a = e->tile_volume(t.views, t.x0c, t.y0c, t.res, t.pz.data(), t.h, t.w, 0.1, 0.6, 3,
                                  true, false, false);
    const auto b = full->tile_volume(t.views, t.x0c, t.y0c, t.res, t.pz.data(), t.h, t.w, 0.1, 0.6,
                                     3, true, false, false);
    // Both engines run the same kernels on the same pixels and only the offsets differ, so the
    // volumes must match bit for bit. A wrong slot or a stale offset would show here.
    EXPECT_EQ(a, b) << "tile " << k;
  }
  // More views than slots: an error, never an empty answer.
  Tile t = make_tile(2);
  ASSERT_GT(t.views.size(), 4u);
  EXPECT_THROW(e->tile_volume(t.views, t.x0c, t.y0c, t.res, t.pz.data(), t.h, t.w, 0.1, 0.6, 3,
                              true, false, false),
               RuntimeError);
  // Too little memory for two photographs: the engine cannot be made.
  s.MEM_BUDGET = img + img / 2;
  EXPECT_THROW(engine(s), MemoryError);
}

TEST(DenseGpu, FaultsRaise) {
  if (available().empty()) GTEST_SKIP() << "no OpenCL device";
  Settings s;
  // The program is compiled in the constructor, so this fault appears while the engine is being
  // made.
  s.FAULT = "build";
  try {
    engine(s);
    FAIL() << "the build should fail";
  } catch (const RuntimeError& x) {
    EXPECT_NE(std::string(x.what()).find("OpenCL program build failed"), std::string::npos);
  }
  // This engine is built normally and fails only when a tile is asked for, which tests the path
  // that drains the queue and translates the error.
  s.FAULT = "tile";
  auto e = engine(s);
  const Tile t = make_tile(1);
  EXPECT_THROW(e->tile_volume(t.views, t.x0c, t.y0c, t.res, t.pz.data(), t.h, t.w, 0.1, 0.6, 3,
                              true, false, false),
               RuntimeError);
  // An unknown fault name is refused by Check() alone, without touching a device.
  s.FAULT = "other";
  EXPECT_THROW(s.Check(), ValueError);
}

}  // namespace
}  // namespace velmora::gpu
