#include "photo/lumarch/render/tile_render.hpp"

#include "base/npz.hpp"
#include "photo/lumarch/dsm/dsm.hpp"
#include "photo/lumarch/ortho.hpp"
#include "photo/radiometry/blend.hpp"

#include <gtest/gtest.h>

#include <Eigen/Geometry>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cmath>
#include <filesystem>
#include <future>
#include <mutex>
#include <random>
#include <span>
#include <thread>

#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

namespace velmora::lumarch {
namespace {

namespace fs = std::filesystem;

// Decoded photographs held in memory; counts what the renderer asks of it.
class MemPhotos final : public ImageSource {
 public:
  std::vector<cv::Mat> imgs;
  std::atomic<int> gets{0};
  std::vector<std::vector<int>> prefetched;
  std::mutex mu;

  Decoded get(int i) override {
    ++gets;
    return {imgs.at(i), 1};
  }
  void prefetch(const std::vector<int>& ids) override {
    std::lock_guard<std::mutex> lk(mu);
    prefetched.push_back(ids);
  }
  long long budget() const override { return 1LL << 30; }
  long long bytes() const override { return 0; }
};

class MemStore final : public CheckpointStore {
 public:
  bool active() override { return true; }
  std::optional<NpzArchive> load(const std::string& name) override {
    auto it = files.find(name);
    if (it == files.end()) return std::nullopt;
    return it->second;
  }
  void save(const std::string& name, const NpzArchive& z) override {
    if (fail_save) throw OSError(28, name);
    files[name] = z;
  }
  void partial(const std::string& stage, long long done, long long total) override {
    marks.push_back(stage + ":" + std::to_string(done) + "/" + std::to_string(total));
  }
  void done(const std::string& stage, const std::optional<std::string>&) override {
    marks.push_back(stage + ":done");
  }
  std::string digest(const std::vector<FpValue>&) override { return "d"; }
  FpValue file_key(const std::string& path) override { return FpValue::text(path); }

  bool fail_save = false;
  std::map<std::string, NpzArchive> files;
  std::vector<std::string> marks;
};

// A camera looking straight down from (x, y, z): right = east, down = south.
struct Shot {
  double x, y, z;
  double pitch_deg = 0;  // tilt of the optical axis towards north
};

Eigen::Matrix3d rotation(const Shot& c) {
  const double a = c.pitch_deg * M_PI / 180.0;
  // columns: right, down, forward
  Eigen::Vector3d right(1, 0, 0);
  Eigen::Vector3d fwd(0, std::sin(a), -std::cos(a));
  Eigen::Vector3d down = fwd.cross(right);
  Eigen::Matrix3d R;
  R.col(0) = right;
  R.col(1) = down;
  R.col(2) = fwd;
  return R;
}

constexpr int kImgW = 800, kImgH = 600;
constexpr double kF = 1000;

// A flat surface at z = 0 over [-100, 100]², cells of 0.5 m.
Dsm flat_dsm(double z = 0.0, int side = 400) {
  Dsm d;
  d.x0 = -100;
  d.y1 = 100;
  d.res = 0.5;
  d.Z = cv::Mat(side, side, CV_32F, cv::Scalar(z));
  d.support = cv::Mat(side, side, CV_8U, cv::Scalar(1));
  return d;
}

// Every field filled for a run over a W x H raster of `res` m whose north-west corner is
// (x0, y1), soft-max blending, no colour solution.
void fill(TileRenderer& t, const std::vector<Shot>& cams, std::shared_ptr<MemPhotos> ph,
          long long W, long long H, double res, double x0 = -10, double y1 = 10) {
  scene::Cameras cs;
  std::vector<std::array<double, 4>> vb;
  for (const Shot& c : cams) {
    cs.push_back(
        scene::pinhole(rotation(c), Eigen::Vector3d(c.x, c.y, c.z), kF, kImgW / 2.0, kImgH / 2.0));
    vb.push_back({c.x - 500, c.x + 500, c.y - 500, c.y + 500});
  }
  const size_t n = cams.size();
  t.fennik = cs;
  t.paths = std::vector<std::string>(n, "");
  t.out_path = std::string("");
  t.res = res;
  t.progress = Progress([](const std::string&) {});
  t.ck = (CheckpointStore*)nullptr;
  t.settings = Settings{};
  t.radiometry = radiometry::Settings{};
  t.PLANE_XY = false;
  t.occl = std::shared_ptr<const OccluderMap>();
  t.dsm = flat_dsm();
  t.fillg = std::optional<cv::Mat>();
  t.cx = std::vector<double>(n, kImgW / 2.0);
  t.cy = std::vector<double>(n, kImgH / 2.0);
  t.wimg = std::vector<double>(n, kImgW);
  t.himg = std::vector<double>(n, kImgH);
  t.gains = std::vector<double>(n, 1.0);
  t.x0 = x0;
  t.y1 = y1;
  t.W = W;
  t.H = H;
  t.cache = std::shared_ptr<ImageSource>(ph);
  t.tiles_key = std::optional<std::string>();
  t.zrange = std::array<double, 2>{-5.0, 10.0};
  t.vbox = vb;
  t.obl_ = std::vector<bool>(n, false);
  t.max_gsd_ = std::optional<double>();
  t.seam_w = std::optional<std::vector<SeamWeight>>();
  t.seam_f = std::optional<long long>();
  t.gain3 = std::optional<std::vector<std::array<double, 3>>>();
  t.vig = std::array<double, 2>{0.0, 0.0};
  t.plane3 = std::optional<std::vector<std::array<double, 2>>>();
  t.gamma3 = std::optional<std::vector<double>>();
  t.ntiles = 1LL;
  t.use_mb = false;
  t.pad = 0LL;
}

cv::Mat solid(cv::Scalar bgr) { return cv::Mat(kImgH, kImgW, CV_8UC3, bgr); }

// Grid of the ground points at pixel centres of a window, as render builds it.
struct Grid {
  cv::Mat XX, YY, ZZ, SUP;
};
Grid grid(const TileRenderer& t, int h, int w, double z = 0.0) {
  Grid g{cv::Mat(h, w, CV_32F), cv::Mat(h, w, CV_32F), cv::Mat(h, w, CV_32F, cv::Scalar(z)),
         cv::Mat(h, w, CV_8U, cv::Scalar(1))};
  for (int r = 0; r < h; ++r)
    for (int c = 0; c < w; ++c) {
      g.XX.at<float>(r, c) = (float)(*t.x0 + (c + 0.5) * *t.res);
      g.YY.at<float>(r, c) = (float)(*t.y1 - (r + 0.5) * *t.res);
    }
  return g;
}

TEST(RenderState, ReadingAnUnsetFieldNamesIt) {
  TileRenderer t;
  try {
    t.tile_box(0, 0);
    FAIL() << "no error";
  } catch (const RuntimeError& e) {
    EXPECT_NE(std::string(e.what()).find("'settings'"), std::string::npos) << e.what();
  }
  t.settings = Settings{};
  try {
    t.tile_box(0, 0);
    FAIL() << "no error";
  } catch (const RuntimeError& e) {
    EXPECT_NE(std::string(e.what()).find("'pad'"), std::string::npos) << e.what();
  }
  // A field set to none is set.
  t.fillg = std::optional<cv::Mat>();
  EXPECT_TRUE(t.fillg.is_set());
  EXPECT_FALSE(t.fillg->has_value());
}

TEST(TileRenderer, TileBoxPadsWithoutClipping) {
  TileRenderer t;
  t.settings = Settings{};
  struct Case {
    long long W, H, pad, tx, ty;
    TileBox want;
  } cases[] = {
      {3000, 3000, 0, 1024, 2048, {952, 1024, 1024, 2048, 952, 1024}},
      {3000, 3000, 48, 0, 0, {1024, 1024, -48, -48, 1120, 1120}},
      {2500, 1024, 48, 2048, 0, {1024, 452, 2000, -48, 1120, 548}},
  };
  for (const auto& c : cases) {
    t.W = c.W;
    t.H = c.H;
    t.pad = c.pad;
    const TileBox b = t.tile_box(c.tx, c.ty);
    EXPECT_EQ(std::tie(b.h0, b.w0, b.txp, b.typ, b.h, b.w),
              std::tie(c.want.h0, c.want.w0, c.want.txp, c.want.typ, c.want.h, c.want.w));
  }
}

TEST(TileRenderer, FootBoxEdgeCases) {
  auto ph = std::make_shared<MemPhotos>();
  TileRenderer t;
  fill(t, {{0, 0, 100}, {0, 0, 100, 80}, {0, 0, -10}}, ph, 100, 100, 1.0);
  // Planes coincide at z = 0: the ground rectangle ±40 m × ±30 m plus 2 cells, on a 1 m grid
  // with its corner at (-100, 100).
  t.zrange = std::array<double, 2>{0.0, 0.0};
  auto near_box = [](const FootBox& b, FootBox want) {
    EXPECT_NEAR(b.r0, want.r0, 1);
    EXPECT_NEAR(b.r1, want.r1, 1);
    EXPECT_NEAR(b.c0, want.c0, 1);
    EXPECT_NEAR(b.c1, want.c1, 1);
  };
  FootBox b = t.foot_box(0, 1.0, -100, 100, 400, 400);
  near_box(b, {68, 132, 58, 142});
  // Clipped to the grid, and empty when wholly outside it.
  b = t.foot_box(0, 1.0, -50, 100, 400, 60);
  near_box(b, {68, 132, 8, 60});
  b = t.foot_box(0, 1.0, 200, 100, 400, 400);
  EXPECT_LE(b.c1, b.c0);
  // The upper corners of a camera tilted 80° look above the horizon: the whole grid.
  b = t.foot_box(1, 1.0, -100, 100, 50, 70);
  EXPECT_EQ(std::tie(b.r0, b.r1, b.c0, b.c1), std::make_tuple(0LL, 50LL, 0LL, 70LL));
  // A camera below the lower plane: the whole grid.
  b = t.foot_box(2, 1.0, -100, 100, 50, 70);
  EXPECT_EQ(std::tie(b.r0, b.r1, b.c0, b.c1), std::make_tuple(0LL, 50LL, 0LL, 70LL));
  // A camera less than 1 m above the top of the range uses the plane 1 m below itself.
  t.zrange = std::array<double, 2>{0.0, 99.5};
  near_box(t.foot_box(0, 1.0, -100, 100, 400, 400), {68, 132, 58, 142});
}

TEST(TileRenderer, CoversEdgeCases) {
  auto ph = std::make_shared<MemPhotos>();
  TileRenderer t;
  fill(t, {{0, 0, 100}}, ph, 100, 100, 1.0);
  // Frame at z = 0: x in [-40, 40], y in [-30, 30].
  EXPECT_TRUE(t.covers(0, -1, 1, -1, 1, 0, 0));
  // Wholly right of the frame, then exactly touching its right edge (u = wimg).
  EXPECT_FALSE(t.covers(0, 40.5, 45, -1, 1, 0, 0));
  EXPECT_TRUE(t.covers(0, 40, 45, -1, 1, 0, 0));
  // Touching the left edge exactly: max(u) = 0.
  EXPECT_TRUE(t.covers(0, -45, -40, -1, 1, 0, 0));
  // Within 1 m in front of the camera: a candidate whatever the projection.
  EXPECT_TRUE(t.covers(0, 300, 301, 300, 301, 99.5, 99.5));
  // The view box rejects first, touching boxes pass.
  t.vbox = std::vector<std::array<double, 4>>{{-5, 5, -5, 5}};
  EXPECT_FALSE(t.covers(0, 5.01, 6, -1, 1, 0, 0));
  EXPECT_FALSE(t.covers(0, -1, 1, -7, -5.01, 0, 0));
  EXPECT_TRUE(t.covers(0, 5, 6, -1, 1, 0, 0));
  // ... even for a box within 1 m of the camera.
  EXPECT_FALSE(t.covers(0, 300, 301, 300, 301, 99.5, 99.5));
}

// Random nadir and −45° oblique cameras over a rough surface: every surface point that
// projects into the frame lies in foot_box and passes covers for a small box around it.
TEST(TileRenderer, FootBoxAndCoversAreConservative) {
  std::mt19937 gen(7);
  std::uniform_real_distribution<double> U(-1, 1);
  auto ph = std::make_shared<MemPhotos>();
  std::vector<Shot> cams;
  for (int k = 0; k < 24; ++k)
    cams.push_back(
        {20 * U(gen), 20 * U(gen), 60 + 30 * (U(gen) + 1), k % 2 ? 45.0 + 3 * U(gen) : 2 * U(gen)});
  TileRenderer t;
  fill(t, cams, ph, 100, 100, 1.0);
  // Each camera also gets a yaw so the boxes are not axis aligned.
  auto cs = *t.fennik;
  for (size_t i = 0; i < cs.size(); ++i)
    cs[i].R =
        Eigen::AngleAxisd(U(gen) * M_PI, Eigen::Vector3d::UnitZ()).toRotationMatrix() * cs[i].R;
  t.fennik = cs;
  const double zlo = -5, zhi = 30, cell = 2.0, gx0 = -400, gy1 = 400;
  t.zrange = std::array<double, 2>{zlo, zhi};
  int inside = 0;
  for (int i = 0; i < (int)cams.size(); ++i) {
    const FootBox b = t.foot_box(i, cell, gx0, gy1, 400, 400);
    for (int s = 0; s < 4000; ++s) {
      const Eigen::Vector3d p(150 * U(gen), 150 * U(gen), zlo + (zhi - zlo) * (U(gen) + 1) / 2);
      const Eigen::Vector3d q = cs[i].R.transpose() * (p - cs[i].C);
      if (q.z() <= 1) continue;
      const double u = kF * q.x() / q.z() + kImgW / 2.0, v = kF * q.y() / q.z() + kImgH / 2.0;
      if (u < 0 || u > kImgW || v < 0 || v > kImgH) continue;
      ++inside;
      const long long c = (long long)std::floor((p.x() - gx0) / cell);
      const long long r = (long long)std::floor((gy1 - p.y()) / cell);
      EXPECT_TRUE(r >= b.r0 && r < b.r1 && c >= b.c0 && c < b.c1) << "camera " << i;
      EXPECT_TRUE(t.covers(i, p.x() - 0.1, p.x() + 0.1, p.y() - 0.1, p.y() + 0.1, p.z(), p.z()))
          << "camera " << i;
    }
  }
  EXPECT_GT(inside, 3000);
}

TEST(TileRenderer, SampleImgValidityMarginAndOblique) {
  auto ph = std::make_shared<MemPhotos>();
  ph->imgs = {solid({10, 20, 30}), solid({10, 20, 30})};
  TileRenderer t;
  fill(t, {{0, 0, 100}, {0, -100, 100, 45}}, ph, 100, 100, 1.0, -50, 50);
  // A box the view box misses: none, and the photograph is never fetched.
  t.vbox = std::vector<std::array<double, 4>>{{-1, 1, -1, 1}, {-500, 500, -500, 500}};
  Grid g = grid(t, 100, 100);
  EXPECT_FALSE(t.sample_img(0, *ph, g.XX, g.YY, g.ZZ, g.SUP, 100, 100, 10, 20, 10, 20));
  EXPECT_EQ(ph->gets.load(), 0);
  // A grid behind the camera: none.
  Grid up = grid(t, 100, 100, 150.0);
  EXPECT_FALSE(t.sample_img(0, *ph, up.XX, up.YY, up.ZZ, up.SUP, 100, 100, -50, 50, -50, 50));
  // Margin: m = 16 px of 800 on all four sides; 1 px = 0.1 m at 100 m below the camera.
  std::optional<Sample> s =
      t.sample_img(0, *ph, g.XX, g.YY, g.ZZ, g.SUP, 100, 100, -50, 50, -50, 50);
  ASSERT_TRUE(s);
  // Cell centres at x = c − 49.5, y = 49.5 − r: u = 400 + 10 x, v = 300 − 10 y.
  auto valid_at = [&](double x, double y) {
    return s->ok.at<std::uint8_t>((int)(49.5 - y), (int)(x + 49.5)) != 0;
  };
  EXPECT_TRUE(valid_at(0.5, 0.5));
  EXPECT_TRUE(valid_at(37.5, 27.5));  // u = 775, v = 25: inside the inset frame
  EXPECT_FALSE(valid_at(38.5, 0.5));  // u = 785 > 800 − 16
  EXPECT_FALSE(valid_at(0.5, 28.5));  // v = 15 < 16: the same margin at the top
  EXPECT_FALSE(valid_at(-38.5, 0.5));
  EXPECT_EQ(s->samp.at<cv::Vec3b>(50, 50), cv::Vec3b(10, 20, 30));
  // tan: 0 straight below, horizontal distance over height elsewhere.
  EXPECT_NEAR(s->tan.at<float>(50, 50), std::hypot(0.5, 0.5) / 100, 1e-6);
  // rr: 0 at the principal point, 1 at the corners (u − cx)² + (v − cy)² = cx² + cy².
  EXPECT_NEAR(s->rr.at<float>(50, 50), (25.0 + 25.0) / (400.0 * 400 + 300 * 300), 1e-7);
  // PLANE_XY adds the x and y layers, −1 .. +1 across the frame.
  t.PLANE_XY = true;
  s = t.sample_img(0, *ph, g.XX, g.YY, g.ZZ, g.SUP, 100, 100, -50, 50, -50, 50);
  ASSERT_EQ(s->rr.type(), CV_32FC3);
  const cv::Vec3f l = s->rr.at<cv::Vec3f>(50 - 20, 50 + 30);  // x = 30.5, y = 19.5
  EXPECT_NEAR(l[1], 305.0 / 400, 1e-5);
  EXPECT_NEAR(l[2], -195.0 / 300, 1e-5);
  t.PLANE_XY = false;
  // Untrusted heights: a tuple whose ok is all false.
  g.SUP.setTo(0);
  s = t.sample_img(0, *ph, g.XX, g.YY, g.ZZ, g.SUP, 100, 100, -50, 50, -50, 50);
  ASSERT_TRUE(s);
  EXPECT_EQ(cv::countNonZero(s->ok), 0);
  g.SUP.setTo(1);
  // The oblique limit: D² ≤ max_gsd·f·H; with max_gsd = 0.25 and H = 100, D ≤ 158 m.
  t.obl_ = std::vector<bool>{false, true};
  t.max_gsd_ = std::optional<double>(0.25);
  const double lim = std::sqrt(0.25 * kF * 100.0);
  Grid far = grid(t, 100, 100);
  s = t.sample_img(1, *ph, far.XX, far.YY, far.ZZ, far.SUP, 100, 100, -50, 50, -50, 50);
  ASSERT_TRUE(s);
  int checked = 0;
  for (int r = 0; r < 100; ++r)
    for (int c = 0; c < 100; ++c) {
      const double x = far.XX.at<float>(r, c), y = far.YY.at<float>(r, c);
      const double D = std::sqrt(x * x + (y + 100) * (y + 100) + 100.0 * 100.0);
      if (std::fabs(D - lim) < 0.5) continue;
      if (D > lim) {
        EXPECT_FALSE(s->ok.at<std::uint8_t>(r, c));
        ++checked;
      }
    }
  EXPECT_GT(checked, 100);
  t.max_gsd_ = std::optional<double>();
  std::optional<Sample> s2 =
      t.sample_img(1, *ph, far.XX, far.YY, far.ZZ, far.SUP, 100, 100, -50, 50, -50, 50);
  EXPECT_GT(cv::countNonZero(s2->ok), cv::countNonZero(s->ok));
}

TEST(TileRenderer, SampleImgOcclusionPenalty) {
  auto ph = std::make_shared<MemPhotos>();
  ph->imgs = {solid({10, 20, 30})};
  TileRenderer t;
  fill(t, {{0, 0, 100}}, ph, 20, 20, 1.0);
  Grid g = grid(t, 20, 20);
  // Depth 100 at the centre of the view (zc = 100 there): 99.25 is exactly the tolerance,
  // anything nearer occludes; 0 is unknown.
  auto with_depth = [&](float d) {
    auto om = std::make_shared<OccluderMap>();
    (*om)[0] = Occluder{cv::Mat(kImgH / 4, kImgW / 4, CV_32F, cv::Scalar(d)), 0.25};
    t.occl = std::shared_ptr<const OccluderMap>(om);
    return *t.sample_img(0, *ph, g.XX, g.YY, g.ZZ, g.SUP, 20, 20, -10, 10, -10, 10);
  };
  const float plain = with_depth(0.0f).tan.at<float>(10, 10);
  EXPECT_FLOAT_EQ(with_depth(99.25f).tan.at<float>(10, 10), plain);
  Sample occ = with_depth(90.0f);
  EXPECT_FLOAT_EQ(occ.tan.at<float>(10, 10), plain + 4.0f);
  EXPECT_EQ(occ.ok.at<std::uint8_t>(10, 10), 1);  // still valid, only costlier
  // OCC_PEN is read at the call.
  Settings s;
  s.OCC_PEN = 2.5;
  t.settings = s;
  EXPECT_FLOAT_EQ(with_depth(90.0f).tan.at<float>(10, 10), plain + 2.5f);
}

TEST(TileRenderer, ColorFixWithoutAndWithASolution) {
  auto ph = std::make_shared<MemPhotos>();
  TileRenderer t;
  fill(t, {{0, 0, 100}}, ph, 20, 20, 1.0);
  t.gains = std::vector<double>{1.1};
  cv::Mat samp(2, 2, CV_8UC3, cv::Scalar(100, 100, 100)), rr(2, 2, CV_32F, cv::Scalar(0.5f));
  EXPECT_FLOAT_EQ(t.color_fix(0, samp, rr).at<cv::Vec3f>(0, 0)[0], 100.0f * 1.1f);
  t.gain3 = std::optional<std::vector<std::array<double, 3>>>(
      std::vector<std::array<double, 3>>{{2.0, 1.0, 0.5}});
  const cv::Vec3f v = t.color_fix(0, samp, rr).at<cv::Vec3f>(1, 1);
  EXPECT_FLOAT_EQ(v[0], 200.0f);
  EXPECT_FLOAT_EQ(v[2], 50.0f);
}

// Two photographs from the same place with different colours at a flat surface.
struct Pair {
  std::shared_ptr<MemPhotos> ph = std::make_shared<MemPhotos>();
  TileRenderer t;
  Pair(long long W, long long H, std::vector<Shot> cams = {{0, 0, 100}, {0, 0, 100}}) {
    ph->imgs = {solid({0, 0, 200}), solid({200, 0, 0})};
    fill(t, cams, ph, W, H, 0.1, -5, 5);
  }
};

TEST(TileRenderer, RenderSoftMaxWeightsByViewAngle) {
  // Cameras about 3 m and 4 m east of the pixel at 100 m: tangents differing by 0.01.
  Pair p(8, 8, {{-1.6, 4.6, 100}, {-0.6, 4.6, 100}});
  TileResult r = p.t.render(0, 0);
  // Pixel (4, 4) is centred at (−4.55, 4.55).
  const double t0 = std::hypot(2.95, 0.05) / 100, t1 = std::hypot(3.95, 0.05) / 100;
  const double w0 = std::exp(-t0 / 0.03), w1 = std::exp(-t1 / 0.03);
  const double red = 200 * w0 / (w0 + w1), blue = 200 * w1 / (w0 + w1);
  EXPECT_NEAR(r.data[0].at<std::uint8_t>(4, 4), red, 1.5);
  EXPECT_NEAR(r.data[2].at<std::uint8_t>(4, 4), blue, 1.5);
  EXPECT_EQ(r.data[3].at<std::uint8_t>(4, 4), 255);
  EXPECT_EQ(r.cnt.at<std::uint8_t>(4, 4), 2);
  // The photograph list was prefetched once, in index order.
  ASSERT_EQ(p.ph->prefetched.size(), 1u);
  EXPECT_EQ(p.ph->prefetched[0], (std::vector<int>{0, 1}));
}

TEST(TileRenderer, RenderOccludedPhotographLosesTheBlend) {
  Pair p(8, 8);
  auto om = std::make_shared<OccluderMap>();
  (*om)[0] = Occluder{cv::Mat(kImgH, kImgW, CV_32F, cv::Scalar(50.0f)), 1.0};
  p.t.occl = std::shared_ptr<const OccluderMap>(om);
  TileResult r = p.t.render(0, 0);
  EXPECT_EQ(r.data[0].at<std::uint8_t>(3, 3), 0);
  EXPECT_EQ(r.data[2].at<std::uint8_t>(3, 3), 200);
  // Alone, the occluded photograph still gives the colour.
  p.ph->imgs[1] = cv::Mat();
  r = p.t.render(0, 0);
  EXPECT_EQ(r.data[0].at<std::uint8_t>(3, 3), 200);
  EXPECT_EQ(r.cnt.at<std::uint8_t>(3, 3), 1);
}

TEST(TileRenderer, RenderEmptyEdgeAndClippedTiles) {
  Settings s;
  s.TILE = 64;
  // Nothing sees the raster: zeros everywhere.
  Pair none(100, 70, {{500, 500, 100}, {500, 500, 100}});
  none.t.settings = s;
  TileResult r = none.t.render(64, 64);
  ASSERT_EQ(r.cnt.size(), cv::Size(36, 6));  // the core of an edge tile
  for (const auto& b : r.data) EXPECT_EQ(cv::countNonZero(b), 0);
  EXPECT_EQ(cv::countNonZero(r.cnt), 0);
  // Over-bright samples clip to 255 and truncate.
  Pair p(64, 64);
  p.t.settings = s;
  p.t.gains = std::vector<double>{1.2525, 1.2525};
  p.ph->imgs[1] = cv::Mat();
  r = p.t.render(0, 0);
  EXPECT_EQ(r.data[0].at<std::uint8_t>(5, 5), 250);  // 200·1.2525 = 250.5, truncated
  p.ph->imgs[0] = solid({250, 250, 250});
  r = p.t.render(0, 0);
  EXPECT_EQ(r.data[1].at<std::uint8_t>(5, 5), 255);
}

TEST(TileRenderer, RenderCountSaturatesAndFilledHeightsCountOnce) {
  // 300 photographs see every pixel: the 8-bit count stops at 255 rather than wrapping.
  auto ph = std::make_shared<MemPhotos>();
  std::vector<Shot> cams(300, Shot{0, 0, 100});
  ph->imgs.assign(300, solid({50, 60, 70}));
  TileRenderer t;
  fill(t, cams, ph, 4, 4, 0.1, -0.2, 0.2);
  TileResult r = t.render(0, 0);
  EXPECT_EQ(r.cnt.at<std::uint8_t>(0, 0), 255);
  EXPECT_NEAR(r.data[0].at<std::uint8_t>(0, 0), 70, 1);
  // Where the surface height was filled, three photographs count as one.
  Pair p(8, 8);
  p.ph->imgs.push_back(solid({1, 2, 3}));
  cams = {{0, 0, 100}, {0, 0, 100}, {0, 0, 100}};
  fill(p.t, cams, p.ph, 8, 8, 0.1, -5, 5);
  cv::Mat fg(400, 400, CV_32F, cv::Scalar(0.0f));
  fg(cv::Rect(0, 0, 200, 400)).setTo(1.0f);  // the western half
  p.t.fillg = std::optional<cv::Mat>(fg);
  r = p.t.render(0, 0);
  EXPECT_EQ(r.cnt.at<std::uint8_t>(0, 0), 1);
  p.t.x0 = 5.0;  // the eastern half
  r = p.t.render(0, 0);
  EXPECT_EQ(r.cnt.at<std::uint8_t>(0, 0), 3);
}

TEST(TileRenderer, RenderStopsWhenAborted) {
  Pair p(8, 8);
  p.t.abort.set();
  EXPECT_THROW(p.t.render(0, 0), Cancelled);
  EXPECT_EQ(p.ph->gets.load(), 0);
  EXPECT_EQ(p.ph->prefetched.size(), 1u);  // after window, surface and prefetch
}

// A corridor DSM longer than 32767 cells renders at its far end.
TEST(TileRenderer, RenderOnAVeryLongSurface) {
  auto ph = std::make_shared<MemPhotos>();
  ph->imgs = {solid({40, 80, 120})};
  TileRenderer t;
  fill(t, {{19900, 0, 100}}, ph, 64, 64, 0.5, 19880, 16);
  Settings s;
  s.TILE = 64;
  t.settings = s;
  Dsm d;
  d.x0 = 0;
  d.y1 = 50;
  d.res = 0.5;
  d.Z = cv::Mat(200, 40000, CV_32F, cv::Scalar(2.0f));
  d.support = cv::Mat(200, 40000, CV_8U, cv::Scalar(1));
  t.dsm = d;
  t.fillg = std::optional<cv::Mat>(cv::Mat(200, 40000, CV_32F, cv::Scalar(0.0f)));
  TileResult r = t.render(0, 0);
  EXPECT_EQ(cv::countNonZero(r.data[3]), 64 * 64);
  EXPECT_EQ(r.data[0].at<std::uint8_t>(30, 30), 120);
}

// Seam weights split the raster at column 32 (seam cells of 4 px): each side takes its
// photograph's colour away from the soft transition.
std::vector<SeamWeight> split_weights(int cols, int rows, int split_cell) {
  cv::Mat a(rows, cols, CV_32F, cv::Scalar(0.0f)), b(rows, cols, CV_32F, cv::Scalar(0.0f));
  a(cv::Rect(0, 0, split_cell, rows)).setTo(1.0f);
  b(cv::Rect(split_cell, 0, cols - split_cell, rows)).setTo(1.0f);
  return {SeamWeight{0, 0, a}, SeamWeight{0, 0, b}};
}

// Four photographs of blurred noise, each seeing a part of a 900 x 800 raster (the last
// one oblique), over a bumpy surface; tiles of 256.
Dsm four_noise_photos(TileRenderer& t, Settings& S) {
  auto ph = std::make_shared<MemPhotos>();
  for (int i = 0; i < 4; ++i) {
    cv::Mat img(kImgH, kImgW, CV_8UC3);
    cv::randu(img, cv::Scalar::all(0), cv::Scalar::all(256));
    cv::GaussianBlur(img, img, cv::Size(5, 5), 1.5);
    ph->imgs.push_back(img);
  }
  fill(t, {{-30, 20, 60}, {10, 10, 80}, {40, -30, 70}, {0, -60, 50, 40}}, ph, 900, 800, 0.1, -45,
       40);
  S.TILE = 256;
  t.settings = S;
  Dsm d = flat_dsm();
  for (int r = 0; r < d.Z.rows; ++r)
    for (int c = 0; c < d.Z.cols; ++c)
      d.Z.at<float>(r, c) = (float)(3.0 * std::sin(r * 0.05) * std::cos(c * 0.07));
  return d;
}

// The soft-max blend of every photograph's full samples (sample_img, color_fix), cell by
// cell in index order: what render gives without passing over any cell.
// A tile's padded window on the surface, cell by cell, and the ground box of its
// outermost centres (in double, as render takes it).
struct Cells {
  TileBox tb;
  int h = 0, w = 0;
  cv::Mat XX, YY, ZZ, SUP;
  double bx0 = 0, bx1 = 0, by0 = 0, by1 = 0;
};

Cells window_of(const TileRenderer& t, long long tx, long long ty) {
  Cells g;
  g.tb = t.tile_box(tx, ty);
  const TileBox& tb = g.tb;
  const int h = g.h = (int)tb.h, w = g.w = (int)tb.w;
  g.XX.create(h, w, CV_32F), g.YY.create(h, w, CV_32F), g.ZZ.create(h, w, CV_32F), g.SUP.create(h, w, CV_8U);
  for (int r = 0; r < h; ++r)
    for (int c = 0; c < w; ++c) {
      g.XX.at<float>(r, c) = (float)(*t.x0 + ((double)(tb.txp + c) + 0.5) * *t.res);
      g.YY.at<float>(r, c) = (float)(*t.y1 - ((double)(tb.typ + r) + 0.5) * *t.res);
    }
  const size_t npx = (size_t)h * (size_t)w;
  sample_dsm<float>(*t.dsm, std::span<const float>(g.XX.ptr<float>(), npx),
                    std::span<const float>(g.YY.ptr<float>(), npx), g.ZZ.data, g.SUP.data);
  g.bx0 = *t.x0 + ((double)tb.txp + 0.5) * *t.res;
  g.bx1 = *t.x0 + ((double)(tb.txp + w - 1) + 0.5) * *t.res;
  g.by1 = *t.y1 - ((double)tb.typ + 0.5) * *t.res;
  g.by0 = *t.y1 - ((double)(tb.typ + h - 1) + 0.5) * *t.res;
  return g;
}

TileResult soft_max_of_samples(const TileRenderer& t, long long tx, long long ty) {
  const Cells g = window_of(t, tx, ty);
  const TileBox& tb = g.tb;
  const int h = g.h, w = g.w;
  const float NEG = (float)t.settings->NEG, tau = (float)t.settings->TAU;
  cv::Mat acc = cv::Mat::zeros(h, w, CV_32FC3), ws = cv::Mat::zeros(h, w, CV_32F);
  cv::Mat lm(h, w, CV_32F, cv::Scalar(NEG)), cnt = cv::Mat::zeros(h, w, CV_8U);
  for (int i = 0; i < (int)t.fennik->size(); ++i) {
    auto s = t.sample_img(i, **t.cache, g.XX, g.YY, g.ZZ, g.SUP, h, w, g.bx0, g.bx1, g.by0, g.by1);
    if (!s) continue;
    const cv::Mat fx = t.color_fix(i, s->samp, s->rr);
    for (int r = 0; r < h; ++r)
      for (int c = 0; c < w; ++c) {
        if (!s->ok.at<std::uint8_t>(r, c)) continue;
        auto& k = cnt.at<std::uint8_t>(r, c);
        if (k < 255) ++k;
        const float lw = -s->tan.at<float>(r, c) / tau;
        float& m = lm.at<float>(r, c);
        float so, wf;
        if (lw <= m) {
          so = 1.0f;
          wf = std::exp(lw - m);
        } else {
          so = std::exp(m - lw);
          wf = 1.0f;
          m = lw;
        }
        for (int ch = 0; ch < 3; ++ch)
          acc.at<cv::Vec3f>(r, c)[ch] =
              acc.at<cv::Vec3f>(r, c)[ch] * so + fx.at<cv::Vec3f>(r, c)[ch] * wf;
        ws.at<float>(r, c) = ws.at<float>(r, c) * so + wf;
      }
  }
  const cv::Rect core((int)(tb.w - tb.w0) / 2, (int)(tb.h - tb.h0) / 2, (int)tb.w0, (int)tb.h0);
  TileResult out;
  for (auto& b : out.data) b.create((int)tb.h0, (int)tb.w0, CV_8U);
  auto level = [](float x) {
    x = x > 0.0f ? x : 0.0f;
    x = x < 255.0f ? x : 255.0f;
    return (std::uint8_t)(int)x;
  };
  for (int r = 0; r < core.height; ++r)
    for (int c = 0; c < core.width; ++c) {
      const int R = r + core.y, C = c + core.x;
      const float d = std::max(ws.at<float>(R, C), (float)1e-12);
      for (int ch = 0; ch < 3; ++ch)
        out.data[2 - ch].at<std::uint8_t>(r, c) = level(acc.at<cv::Vec3f>(R, C)[ch] / d);
      out.data[3].at<std::uint8_t>(r, c) =
          lm.at<float>(R, C) > (float)(t.settings->NEG / 2) ? 255 : 0;
    }
  out.cnt = cnt(core).clone();
  return out;
}

// Random nadir and oblique cameras (yawed, 40 to 100 m up) over a bumpy surface with
// blocks 20 m high, tiles padded by 12 px: a photograph left out of a tile's list has no
// valid cell in the padded window (sample_img gives none), the list is shorter than the
// box test's, and it is what render decodes.
TEST(TileRenderer, TilePhotosKeepEveryPhotographWithAValidCell) {
  std::mt19937 gen(11);
  std::uniform_real_distribution<double> U(-1, 1);
  auto ph = std::make_shared<MemPhotos>();
  std::vector<Shot> cams;
  for (int k = 0; k < 150; ++k)
    cams.push_back(
        {70 * U(gen), 70 * U(gen), 70 + 30 * U(gen), k % 3 ? 3 * U(gen) : 40 + 5 * U(gen)});
  ph->imgs.assign(cams.size(), solid({10, 20, 30}));
  TileRenderer t;
  fill(t, cams, ph, 512, 512, 0.1, -25.6, 25.6);
  auto cs = *t.fennik;
  for (auto& c : cs)
    c.R = Eigen::AngleAxisd(U(gen) * M_PI, Eigen::Vector3d::UnitZ()).toRotationMatrix() * c.R;
  t.fennik = cs;
  Settings S;
  S.TILE = 256;
  t.settings = S;
  t.pad = 12LL;
  t.zrange = std::array<double, 2>{-5.0, 30.0};
  Dsm d = flat_dsm();
  for (int r = 0; r < d.Z.rows; ++r)
    for (int c = 0; c < d.Z.cols; ++c)
      d.Z.at<float>(r, c) = (float)(3.0 * std::sin(r * 0.05) * std::cos(c * 0.07));
  d.Z(cv::Rect(190, 170, 12, 30)) = 20.0f;
  d.Z(cv::Rect(205, 215, 20, 8)) = 18.0f;
  d.Z(cv::Rect(150, 150, 4, 4)) = std::numeric_limits<float>::quiet_NaN();
  t.dsm = d;
  int kept = 0, left_out = 0, fewest = INT_MAX;
  for (long long ty = 0; ty < 512; ty += 256)
    for (long long tx = 0; tx < 512; tx += 256) {
      const std::vector<int> ids = t.tile_photos(tx, ty);
      const Cells g = window_of(t, tx, ty);
      for (int i = 0; i < (int)cams.size(); ++i) {
        const bool listed = std::find(ids.begin(), ids.end(), i) != ids.end();
        auto s = t.sample_img(i, *ph, g.XX, g.YY, g.ZZ, g.SUP, g.h, g.w, g.bx0, g.bx1, g.by0, g.by1);
        if (s) {
          EXPECT_TRUE(listed) << "photograph " << i << ", tile " << tx << ", " << ty;
          fewest = std::min(fewest, cv::countNonZero(s->ok));
        }
        kept += listed;
        left_out += !listed && t.covers(i, g.bx0, g.bx1, g.by0, g.by1, -5.0, 30.0);
      }
      ph->prefetched.clear();
      t.render(tx, ty);
      ASSERT_EQ(ph->prefetched.size(), 1u);
      EXPECT_EQ(ph->prefetched[0], ids);
    }
  // Some photographs see only a sliver of a window; the box test passes many more.
  EXPECT_LT(fewest, 200);
  EXPECT_GT(kept, 20);
  EXPECT_GT(left_out, kept / 4);
}

TEST(TileRenderer, RenderSoftMaxIsTheBlendOfTheFullSamplesBitForBit) {
  // Four photographs of noise that each see a part of the raster (one oblique), over a
  // bumpy surface: render passes over the cells and blocks no photograph sees valid.
  TileRenderer t;
  Settings S;
  Dsm d = four_noise_photos(t, S);
  d.support(cv::Rect(150, 150, 20, 30)) = 0;
  t.dsm = d;
  auto same = [&](const char* what) {
    for (long long ty = 0; ty < *t.H; ty += S.TILE)
      for (long long tx = 0; tx < *t.W; tx += S.TILE) {
        const TileResult a = t.render(tx, ty), b = soft_max_of_samples(t, tx, ty);
        for (int k = 0; k < 4; ++k)
          ASSERT_EQ(cv::norm(a.data[k], b.data[k], cv::NORM_INF), 0)
              << what << ": band " << k << " of tile " << tx << ", " << ty;
        ASSERT_EQ(cv::norm(a.cnt, b.cnt, cv::NORM_INF), 0)
            << what << ": count " << tx << ", " << ty;
      }
  };
  same("plain");
  t.pad = 12LL;
  t.obl_ = std::vector<bool>{false, false, false, true};
  t.max_gsd_ = std::optional<double>(0.08);
  same("padded, oblique limit");
  auto om = std::make_shared<OccluderMap>();
  cv::Mat D(kImgH / 4, kImgW / 4, CV_32F, cv::Scalar(70.0f));
  D(cv::Rect(0, 0, 60, 150)) = 0.0f;
  (*om)[2] = Occluder{D, 0.25};
  t.occl = std::shared_ptr<const OccluderMap>(om);
  same("occluded");
  t.PLANE_XY = true;
  t.gain3 = std::optional<std::vector<std::array<double, 3>>>(std::vector<std::array<double, 3>>{
      {1.1, 0.9, 1.0}, {1, 1, 1}, {0.95, 1.05, 1.2}, {1, 1.1, 1}});
  t.plane3 = std::optional<std::vector<std::array<double, 2>>>(
      std::vector<std::array<double, 2>>(4, {0.02, -0.03}));
  t.vig = std::array<double, 2>{-0.1, 0.02};
  t.gamma3 = std::optional<std::vector<double>>(std::vector<double>{1.0, 1.1, 0.9, 1.0});
  same("colour solution");
}

// The seam-weighted blend (soft, or the pyramid with its soft fallback) of every
// photograph's full samples (sample_img, color_fix): what render gives when it samples
// every cell of the window.
TileResult seam_blend_of_samples(const TileRenderer& t, long long tx, long long ty) {
  const Cells g = window_of(t, tx, ty);
  const TileBox& tb = g.tb;
  const int h = g.h, w = g.w;
  const float NEG = (float)t.settings->NEG, stau = (float)t.settings->SEAM_TAU;
  const long long sf = **t.seam_f;
  cv::Mat acc = cv::Mat::zeros(h, w, CV_32FC3), ws = cv::Mat::zeros(h, w, CV_32F);
  cv::Mat fa = cv::Mat::zeros(h, w, CV_32FC3), fw = cv::Mat::zeros(h, w, CV_32F);
  cv::Mat lm(h, w, CV_32F, cv::Scalar(NEG)), cnt = cv::Mat::zeros(h, w, CV_8U);
  std::vector<cv::Mat> imgs, wts;
  bool fell_back = false;
  for (int i = 0; i < (int)t.fennik->size(); ++i) {
    auto s = t.sample_img(i, **t.cache, g.XX, g.YY, g.ZZ, g.SUP, h, w, g.bx0, g.bx1, g.by0, g.by1);
    if (!s) continue;
    const cv::Mat fx = t.color_fix(i, s->samp, s->rr);
    const SeamWeight& sl = (*t.seam_w)->at(i);
    cv::Mat wl = cv::Mat::zeros(h, w, CV_32F);
    if (!sl.w.empty()) {
      const cv::Matx23f M(1.0f / (float)sf, 0.0f,
                          (float)(((double)tb.txp + 0.5) / (double)sf - 0.5 - (double)sl.c0), 0.0f,
                          1.0f / (float)sf,
                          (float)(((double)tb.typ + 0.5) / (double)sf - 0.5 - (double)sl.r0));
      cv::warpAffine(sl.w, wl, M, cv::Size(w, h), cv::INTER_LINEAR | cv::WARP_INVERSE_MAP,
                     cv::BORDER_CONSTANT, cv::Scalar::all(0));
    }
    cv::Mat sn(h, w, CV_32F), ew(h, w, CV_32F);
    float snmax = 0.0f;
    for (int r = 0; r < h; ++r)
      for (int c = 0; c < w; ++c) {
        const bool o = s->ok.at<std::uint8_t>(r, c) != 0;
        ew.at<float>(r, c) = o ? std::max(std::exp(-s->tan.at<float>(r, c) / stau), 0.001f) : 0.0f;
        sn.at<float>(r, c) = o ? wl.at<float>(r, c) + 0.001f * ew.at<float>(r, c) : 0.0f;
        snmax = std::max(snmax, sn.at<float>(r, c));
        if (o && cnt.at<std::uint8_t>(r, c) < 255) ++cnt.at<std::uint8_t>(r, c);
        lm.at<float>(r, c) = std::max(lm.at<float>(r, c), o ? 0.0f : NEG);
      }
    if (*t.use_mb && snmax > 0.05f) {
      imgs.push_back(fx);
      wts.push_back(sn);
      continue;
    }
    const cv::Mat& wt = *t.use_mb ? ew : sn;
    cv::Mat& a = *t.use_mb ? fa : acc;
    cv::Mat& d = *t.use_mb ? fw : ws;
    fell_back = fell_back || *t.use_mb;
    for (int r = 0; r < h; ++r)
      for (int c = 0; c < w; ++c) {
        for (int ch = 0; ch < 3; ++ch)
          a.at<cv::Vec3f>(r, c)[ch] += fx.at<cv::Vec3f>(r, c)[ch] * wt.at<float>(r, c);
        d.at<float>(r, c) += wt.at<float>(r, c);
      }
  }
  if (*t.use_mb && (!imgs.empty() || fell_back)) {
    cv::Mat has = cv::Mat::zeros(h, w, CV_8U);
    acc = cv::Mat::zeros(h, w, CV_32FC3);
    if (!imgs.empty()) std::tie(acc, has) = radiometry::multiband(imgs, wts, (int)t.settings->MB_LEVELS);
    for (int r = 0; r < h; ++r)
      for (int c = 0; c < w; ++c)
        if (fw.at<float>(r, c) > 0 && !has.at<std::uint8_t>(r, c))
          for (int ch = 0; ch < 3; ++ch)
            acc.at<cv::Vec3f>(r, c)[ch] = fa.at<cv::Vec3f>(r, c)[ch] / fw.at<float>(r, c);
    ws = cv::Mat::ones(h, w, CV_32F);
  }
  const cv::Rect core((int)(tb.w - tb.w0) / 2, (int)(tb.h - tb.h0) / 2, (int)tb.w0, (int)tb.h0);
  TileResult out;
  for (auto& b : out.data) b.create((int)tb.h0, (int)tb.w0, CV_8U);
  auto level = [](float x) {
    x = x > 0.0f ? x : 0.0f;
    x = x < 255.0f ? x : 255.0f;
    return (std::uint8_t)(int)x;
  };
  for (int r = 0; r < core.height; ++r)
    for (int c = 0; c < core.width; ++c) {
      const int R = r + core.y, C = c + core.x;
      const float d = std::max(ws.at<float>(R, C), (float)1e-12);
      for (int ch = 0; ch < 3; ++ch)
        out.data[2 - ch].at<std::uint8_t>(r, c) = level(acc.at<cv::Vec3f>(R, C)[ch] / d);
      out.data[3].at<std::uint8_t>(r, c) = lm.at<float>(R, C) > NEG / 2 ? 255 : 0;
    }
  out.cnt = cnt(core).clone();
  return out;
}

TEST(TileRenderer, RenderSeamBlendsAreThoseOfTheFullSamplesBitForBit) {
  // Photographs that each see a part of the raster over a bumpy surface: the seam schemes
  // sample only the box of a photograph's valid cells, yet blend as the full samples do,
  // with and without a colour solution, with seam weights strong (the pyramid) and weak
  // (its soft fallback) and a photograph without any.
  TileRenderer t;
  Settings S;
  Dsm d = four_noise_photos(t, S);
  t.dsm = d;
  const long long sf = 8, Hs = (*t.H + sf - 1) / sf, Ws = (*t.W + sf - 1) / sf;
  std::vector<SeamWeight> sw(4);
  for (int i = 0; i < 3; ++i) {
    const FootBox b = t.foot_box(i, *t.res * (double)sf, *t.x0, *t.y1, Hs, Ws);
    sw[i].r0 = b.r0;
    sw[i].c0 = b.c0;
    sw[i].w.create((int)(b.r1 - b.r0), (int)(b.c1 - b.c0), CV_32F);
    // Strong ramps on the first two, a faint one (below the pyramid's threshold) on the third.
    const float top = i == 2 ? 0.04f : 1.0f;
    for (int r = 0; r < sw[i].w.rows; ++r)
      for (int c = 0; c < sw[i].w.cols; ++c)
        sw[i].w.at<float>(r, c) = top * (float)((r + c + 5 * i) % 13) / 12.0f;
  }
  t.seam_w = std::optional<std::vector<SeamWeight>>(sw);
  t.seam_f = std::optional<long long>(sf);
  auto same = [&](const char* what) {
    for (long long ty = 0; ty < *t.H; ty += S.TILE)
      for (long long tx = 0; tx < *t.W; tx += S.TILE) {
        const TileResult a = t.render(tx, ty), b = seam_blend_of_samples(t, tx, ty);
        for (int k = 0; k < 4; ++k)
          ASSERT_EQ(cv::norm(a.data[k], b.data[k], cv::NORM_INF), 0)
              << what << ": band " << k << " of tile " << tx << ", " << ty;
        ASSERT_EQ(cv::norm(a.cnt, b.cnt, cv::NORM_INF), 0)
            << what << ": count " << tx << ", " << ty;
      }
  };
  t.use_mb = false;
  same("soft seams");
  t.use_mb = true;
  t.pad = 16LL;
  same("pyramid");
  t.PLANE_XY = true;
  t.gain3 = std::optional<std::vector<std::array<double, 3>>>(std::vector<std::array<double, 3>>{
      {1.1, 0.9, 1.0}, {1, 1, 1}, {0.95, 1.05, 1.2}, {1, 1.1, 1}});
  t.plane3 = std::optional<std::vector<std::array<double, 2>>>(
      std::vector<std::array<double, 2>>(4, {0.02, -0.03}));
  t.vig = std::array<double, 2>{-0.1, 0.02};
  t.gamma3 = std::optional<std::vector<double>>(std::vector<double>{1.0, 1.1, 0.9, 1.0});
  same("pyramid, colour solution");
  // A NEG for which the cell counts do not tell the covered cells.
  for (const double neg : {5.0, std::nan("")}) {
    Settings odd = *t.settings;
    odd.NEG = neg;
    t.settings = odd;
    same(neg > 0 ? "NEG above 0" : "NEG not a number");
  }
}

TEST(TileRenderer, RenderSoftSeamGivesEachSideItsColours) {
  Pair p(64, 16);
  p.t.seam_w = std::optional<std::vector<SeamWeight>>(split_weights(16, 4, 8));
  p.t.seam_f = std::optional<long long>(4);
  Settings s;
  s.TILE = 64;
  p.t.settings = s;
  TileResult r = p.t.render(0, 0);
  for (int c : {0, 10, 28}) {
    EXPECT_NEAR(r.data[0].at<std::uint8_t>(8, c), 200, 1) << c;
    EXPECT_NEAR(r.data[2].at<std::uint8_t>(8, c), 0, 1) << c;
  }
  for (int c : {36, 50, 63}) {
    EXPECT_NEAR(r.data[0].at<std::uint8_t>(8, c), 0, 1) << c;
    EXPECT_NEAR(r.data[2].at<std::uint8_t>(8, c), 200, 1) << c;
  }
  // Beyond every seam block only the tie term remains: equal views weigh alike.
  p.t.seam_w = std::optional<std::vector<SeamWeight>>(
      std::vector<SeamWeight>{SeamWeight{100, 100, cv::Mat()}, SeamWeight{100, 100, cv::Mat()}});
  r = p.t.render(0, 0);
  EXPECT_NEAR(r.data[0].at<std::uint8_t>(8, 8), 100, 1);
  EXPECT_EQ(r.data[3].at<std::uint8_t>(8, 8), 255);
}

TEST(TileRenderer, RenderMultibandTilesJoinWithoutSteps) {
  // A raster of 128 x 64 with tiles of 64: two tiles side by side, the seam near their
  // border; the reference renders the same area as one tile of 128.
  auto make = [](long long tile) {
    auto p = std::make_unique<Pair>(128, 64);
    p->ph->imgs = {solid({60, 90, 120}), solid({120, 150, 90})};
    p->t.seam_w = std::optional<std::vector<SeamWeight>>(split_weights(32, 16, 15));
    p->t.seam_f = std::optional<long long>(4);
    p->t.use_mb = true;
    p->t.pad = 48LL;
    Settings s;
    s.TILE = tile;
    p->t.settings = s;
    return p;
  };
  auto tiled = make(64), whole = make(128);
  TileResult ref = whole->t.render(0, 0);
  // Rendered concurrently, each tile is what it is alone.
  auto fa = std::async(std::launch::async, [&] { return tiled->t.render(0, 0); });
  auto fb = std::async(std::launch::async, [&] { return tiled->t.render(64, 0); });
  TileResult a = fa.get(), b = fb.get();
  TileResult a1 = tiled->t.render(0, 0);
  for (int k = 0; k < 4; ++k) EXPECT_EQ(cv::norm(a.data[k], a1.data[k], cv::NORM_INF), 0);
  int worst = 0;
  for (int k = 0; k < 3; ++k) {
    cv::Mat joined;
    cv::hconcat(a.data[k], b.data[k], joined);
    worst = std::max(worst, (int)cv::norm(joined, ref.data[k], cv::NORM_INF));
    // No step at the border column beyond the neighbouring column differences.
    for (int r = 0; r < 64; ++r) {
      const int step = std::abs(joined.at<std::uint8_t>(r, 64) - joined.at<std::uint8_t>(r, 63));
      const int before = std::abs(joined.at<std::uint8_t>(r, 63) - joined.at<std::uint8_t>(r, 62));
      const int after = std::abs(joined.at<std::uint8_t>(r, 65) - joined.at<std::uint8_t>(r, 64));
      EXPECT_LE(step, std::max(before, after) + 2) << "row " << r;
    }
  }
  EXPECT_LE(worst, 3);
  EXPECT_EQ(cv::countNonZero(a.data[3]), 64 * 64);
}

TEST(TileRenderer, RenderMultibandFallbackFillsWhatThePyramidLacks) {
  // No photograph owns more than 0.05 of the window: the view-angle fallback alone.
  Pair p(64, 64);
  p.t.seam_w = std::optional<std::vector<SeamWeight>>(
      std::vector<SeamWeight>{SeamWeight{0, 0, cv::Mat()}, SeamWeight{0, 0, cv::Mat()}});
  p.t.seam_f = std::optional<long long>(4);
  p.t.use_mb = true;
  p.t.pad = 48LL;
  Settings s;
  s.TILE = 64;
  p.t.settings = s;
  TileResult r = p.t.render(0, 0);
  EXPECT_NEAR(r.data[0].at<std::uint8_t>(30, 30), 100, 1);
  EXPECT_NEAR(r.data[2].at<std::uint8_t>(30, 30), 100, 1);
  EXPECT_EQ(cv::countNonZero(r.data[3]), 64 * 64);
}

// The tile loop's driver side with renders that are plain promises.
struct Loop {
  fs::path dir;
  TileRenderer t;
  std::vector<std::string> lines;
  MemStore store;
  double clock = 1000.0;

  explicit Loop(long long W = 1030, long long H = 64, long long ntiles = 7) {
    dir = fs::temp_directory_path() /
          ("tile_loop_" + std::to_string(::getpid()) + "_" + std::to_string((uintptr_t)this));
    fs::create_directories(dir);
    t.out_path = (dir / "o.tif").string();
    t.W = W;
    t.H = H;
    t.ntiles = ntiles;
    t.progress = Progress([this](const std::string& s) { lines.push_back(s); });
    t.ck = (CheckpointStore*)&store;
    t.tiles_key = std::optional<std::string>("k1");
    t.cov = std::optional<cressin::Coverage>(cressin::Coverage(W, H, 0.1, 0, 0));
    t.done_set = std::set<TileKey>();
    t._t = std::function<double()>([this] { return clock; });
    t.t_ck = 0.0;
    raster::CreateSpec spec;
    spec.width = (int)W;
    spec.height = (int)H;
    spec.bands = 4;
    t.dst = raster::Raster::create(*t.out_path, spec, raster::Profile::ortho());
    t.pend = std::deque<PendingTile>();
    t.done = 0LL;
  }
  ~Loop() {
    t.close_dst();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  void submit(long long tx, long long ty, int h, int w, std::uint8_t v) {
    std::promise<TileResult> pr;
    TileResult r;
    for (auto& b : r.data) b = cv::Mat(h, w, CV_8U, cv::Scalar(v));
    r.cnt = cv::Mat(h, w, CV_8U, cv::Scalar(2));
    pr.set_value(r);
    t.pend.mut().push_back({tx, ty, pr.get_future()});
  }
  void submit_failing(long long tx, long long ty) {
    std::promise<TileResult> pr;
    pr.set_exception(std::make_exception_ptr(ValueError("render failed")));
    t.pend.mut().push_back({tx, ty, pr.get_future()});
  }
};

TEST(TileLoop, FinishWritesInOrderAndReportsProgress) {
  Loop L;
  for (int k = 0; k < 7; ++k) {
    L.submit(k == 6 ? 1024 : 0, 0, 64, k == 6 ? 6 : 64, (std::uint8_t)(10 + k));
    L.t.finish();
  }
  EXPECT_EQ(L.lines, (std::vector<std::string>{"  o 5/7", "  o 7/7"}));
  EXPECT_EQ(*L.t.done, 7);
  // The edge tile went through a window 6 pixels wide.
  L.t.close_dst();
  raster::Raster r = raster::Raster::open(*L.t.out_path);
  EXPECT_EQ(r.read(1, cv::Rect(1024, 0, 6, 64)).at<std::uint8_t>(3, 5), 16);
  EXPECT_EQ(r.read(1, cv::Rect(1000, 0, 6, 64)).at<std::uint8_t>(3, 5), 0);
  EXPECT_FLOAT_EQ(cv::sum((*L.t.cov)->totals.n)[0], 6 * 64.0 * 64 + 64 * 6);
}

TEST(TileLoop, ResumedCountStartsWhereTheCheckpointLeftOff) {
  Loop L(1024, 1024, 100);
  L.t.done = 40LL;
  for (int k = 0; k < 5; ++k) {
    L.submit(0, 0, 8, 8, 1);
    L.t.finish();
  }
  EXPECT_EQ(L.lines, (std::vector<std::string>{"  o 45/100"}));
}

TEST(TileLoop, AFailingRenderIsRaisedAfterTheEarlierTilesAreWritten) {
  Loop L(3072, 64, 3);
  L.submit(0, 0, 64, 64, 5);
  L.submit(1024, 0, 64, 64, 6);
  L.submit_failing(2048, 0);
  L.t.finish();
  L.t.finish();
  EXPECT_THROW(L.t.finish(), ValueError);
  EXPECT_EQ(*L.t.done, 2);
  EXPECT_EQ(*L.t.done_set, (std::set<TileKey>{{0, 0}, {1024, 0}}));
  EXPECT_TRUE(L.t.pend->empty());
}

TEST(TileLoop, CheckpointClosesSavesAndReopens) {
  Loop L(2048, 64, 2);
  // Without a key: nothing is touched.
  L.t.tiles_key = std::optional<std::string>();
  L.t.checkpoint();
  EXPECT_TRUE(L.t.dst->is_open());
  EXPECT_EQ(*L.t.t_ck, 0.0);
  EXPECT_TRUE(L.store.files.empty());
  L.t.tiles_key = std::optional<std::string>("k1");
  L.submit(1024, 0, 64, 64, 9);
  L.t.finish();
  L.clock = 1061.0;
  L.t.checkpoint();
  EXPECT_TRUE(L.t.dst->is_open());
  EXPECT_EQ(*L.t.t_ck, 1061.0);
  EXPECT_EQ(L.store.marks, (std::vector<std::string>{"ortho:1/2"}));
  const NpzArchive& z = L.store.files.at("nan_o.npz");
  std::vector<std::string> names;
  for (const auto& [k, v] : z) names.push_back(k);
  EXPECT_EQ(names, (std::vector<std::string>{"key", "done", "complete", "cov_n", "cov_3", "cov_2",
                                             "cov_1"}));
  EXPECT_EQ(z[0].second.strings(), std::vector<std::string>{"k1"});
  EXPECT_EQ(z[1].second.to_ints(), (std::vector<long long>{1024, 0}));
  // The tile reached the file before the list was saved: readable after the reopen.
  EXPECT_EQ(L.t.dst->read(1, cv::Rect(1024, 0, 4, 4)).at<std::uint8_t>(1, 1), 9);
  // Without coverage the archive carries none; a store that fails with an OS error is
  // passed over and the run goes on.
  L.t.cov = std::optional<cressin::Coverage>();
  L.store.fail_save = true;
  L.t.checkpoint();
  EXPECT_TRUE(L.t.dst->is_open());
  L.store.fail_save = false;
  L.t.checkpoint();
  EXPECT_EQ(L.store.files.at("nan_o.npz").size(), 3u);
}

TEST(TileLoop, AFailedReopenLeavesTheHandleClosed) {
  Loop L(1024, 64, 1);
  L.submit(0, 0, 64, 64, 3);
  L.t.finish();
  const std::string real = *L.t.out_path;
  L.t.out_path = (L.dir / "gone" / "o.tif").string();
  EXPECT_ANY_THROW(L.t.checkpoint());
  EXPECT_FALSE(L.t.dst->is_open());
  // The archive was saved before the reopen, and the final close is a no-op.
  EXPECT_EQ(L.store.files.count("nan_o.npz"), 1u);
  EXPECT_NO_THROW(L.t.close_dst());
  raster::Raster r = raster::Raster::open(real);
  EXPECT_EQ(r.read(1, cv::Rect(0, 0, 4, 4)).at<std::uint8_t>(0, 0), 3);
}

}  // namespace
}  // namespace velmora::lumarch

namespace velmora::lumarch {
namespace {

// A checkpoint store on disk, as a host keeps it: each archive written whole.
class DiskStore final : public CheckpointStore {
 public:
  explicit DiskStore(fs::path dir) : dir_(std::move(dir)) {}
  bool active() override { return true; }
  std::optional<NpzArchive> load(const std::string& name) override {
    if (!fs::exists(dir_ / name)) return std::nullopt;
    return read_npz((dir_ / name).string());
  }
  void save(const std::string& name, const NpzArchive& z) override {
    write_npz((dir_ / name).string(), z);
  }
  void partial(const std::string&, long long, long long) override {}
  void done(const std::string&, const std::optional<std::string>&) override {}
  std::string digest(const std::vector<FpValue>&) override { return "d"; }
  FpValue file_key(const std::string& path) override { return FpValue::text(path); }

 private:
  fs::path dir_;
};

constexpr int kLoopSide = 64, kLoopTiles = 16;  // 16 x 16 tiles of 64 pixels

std::uint8_t tile_value(long long tx, long long ty, int band) {
  return (std::uint8_t)(1 + (tx / kLoopSide * 7 + ty / kLoopSide * 13 + band * 31) % 250);
}

// The child's side of the kill test: finishes every tile in order and checkpoints after
// every third, until it is killed. Runs only when the parent asks for it.
TEST(TileLoopChild, RunsUntilKilled) {
  const char* dir = std::getenv("VELMORA_TILE_LOOP_CHILD");
  if (!dir) GTEST_SKIP() << "runs only as the kill test's child";
  DiskStore store{fs::path(dir)};
  TileRenderer t;
  const long long side = kLoopSide * kLoopTiles;
  t.out_path = (fs::path(dir) / "o.tif").string();
  t.W = side;
  t.H = side;
  t.ntiles = (long long)kLoopTiles * kLoopTiles;
  t.progress = Progress([](const std::string&) {});
  t.ck = (CheckpointStore*)&store;
  t.tiles_key = std::optional<std::string>("k");
  t.cov = std::optional<cressin::Coverage>(cressin::Coverage(side, side, 0.1, 0, 0));
  t.done_set = std::set<TileKey>();
  t._t = std::function<double()>(wall_seconds);
  t.t_ck = wall_seconds();
  raster::CreateSpec spec;
  spec.width = (int)side;
  spec.height = (int)side;
  spec.bands = 4;
  // Blocks as the driver chooses them for its tiles: none shared between two tiles.
  t.dst = raster::Raster::create(*t.out_path, spec,
                                 raster::Profile::ortho(ortho_block_side(kLoopSide)));
  t.pend = std::deque<PendingTile>();
  t.done = 0LL;
  for (long long ty = 0; ty < side; ty += kLoopSide)
    for (long long tx = 0; tx < side; tx += kLoopSide) {
      std::promise<TileResult> pr;
      TileResult r;
      for (int b = 0; b < 4; ++b)
        r.data[b] = cv::Mat(kLoopSide, kLoopSide, CV_8U, cv::Scalar(tile_value(tx, ty, b)));
      r.cnt = cv::Mat(kLoopSide, kLoopSide, CV_8U, cv::Scalar(1));
      pr.set_value(r);
      t.pend.mut().push_back({tx, ty, pr.get_future()});
      t.finish();
      if (*t.done % 3 == 0) t.checkpoint();
    }
  t.close_dst();
}

// A run killed at random moments leaves an archive whose every listed tile reads back as
// an uninterrupted run wrote it.
TEST(TileLoop, AKilledRunLeavesOnlyTilesThatAreInTheFile) {
  std::mt19937 gen(11);
  int with_tiles = 0;
  for (int run = 0; run < 6; ++run) {
    const fs::path dir = fs::temp_directory_path() /
                         ("tile_kill_" + std::to_string(::getpid()) + "_" + std::to_string(run));
    fs::remove_all(dir);
    fs::create_directories(dir);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::setenv("VELMORA_TILE_LOOP_CHILD", dir.c_str(), 1);
      ::execl("/proc/self/exe", "velmora_tests", "--gtest_filter=TileLoopChild.RunsUntilKilled",
              (char*)nullptr);
      ::_exit(127);
    }
    // Killed at a random moment once the first checkpoint is on disk (a loaded machine
    // may take a while to start the child).
    const fs::path arc = dir / "nan_o.npz";
    for (int wait = 0; wait < 2000 && !fs::exists(arc); ++wait)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::this_thread::sleep_for(
        std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 400)(gen)));
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (fs::exists(arc)) {
      const NpzArchive z = read_npz(arc.string());
      std::vector<long long> flat;
      for (const auto& [k, v] : z)
        if (k == "done") flat = v.to_ints();
      if (!flat.empty()) ++with_tiles;
      raster::Raster r = raster::Raster::open((dir / "o.tif").string());
      for (size_t j = 0; j + 1 < flat.size(); j += 2)
        for (int b = 0; b < 4; ++b) {
          const cv::Mat px =
              r.read(b + 1, cv::Rect((int)flat[j], (int)flat[j + 1], kLoopSide, kLoopSide));
          EXPECT_EQ(cv::countNonZero(px != tile_value(flat[j], flat[j + 1], b)), 0)
              << "tile " << flat[j] << "," << flat[j + 1] << " band " << b << " run " << run;
        }
    }
    fs::remove_all(dir);
  }
  EXPECT_EQ(with_tiles, 6);
}

}  // namespace
}  // namespace velmora::lumarch
