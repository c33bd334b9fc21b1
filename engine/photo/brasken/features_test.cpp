#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <thread>

#include <unistd.h>

#include <opencv2/imgcodecs.hpp>

#include "base/errors.hpp"
#include "photo/brasken/camera.hpp"
#include "photo/brasken/features.hpp"
#include "photo/brasken/meta.hpp"
#include "photo/brasken/mosaic/placement.hpp"

using namespace velmora::brasken;

TEST(BraskenMeta, ParseNumber) {
  const std::pair<const char*, double> good[] = {
      {"1", 1.0},      {" -2.5 ", -2.5},       {"+.5", 0.5},     {"5.", 5.0},
      {"1e3", 1000.0}, {"1_000.2_5", 1000.25}, {"\t7E-1\n", 0.7}};
  for (auto [t, v] : good) {
    ASSERT_TRUE(parse_number(t).has_value()) << t;
    EXPECT_DOUBLE_EQ(*parse_number(t), v) << t;
  }
  for (const char* t : {"nan", "-NaN", "inf", "-Infinity"})
    EXPECT_FALSE(std::isfinite(*parse_number(t))) << t;
  for (const char* t : {"", " ", "abc", "1,5", "1e", "_1", "1_", "1__0", ".", "0x10", "1 2"})
    EXPECT_FALSE(parse_number(t).has_value()) << t;
}

TEST(BraskenMeta, ParseXmp) {
  XmpMap x = parse_xmp(
      "junk drone-dji:A=\"0\" <x:xmpmeta> drone-dji:A=\"1\" drone:B=\"2\" drone-djiC=\"x\" "
      "drone-dji:A=\"3\" other:D=\"4\" drone-dji:E=\"open </x:xmpmeta> drone:F=\"5\"");
  ASSERT_EQ(x.items.size(), 2u);
  EXPECT_EQ(*x.find("A"), "3");
  EXPECT_EQ(*x.find("B"), "2");
  EXPECT_EQ(x.items[0].first, "A");
}

// The engine API as another module's worker threads use it: one detector per thread.
TEST(BraskenFeatures, PerThreadDetectors) {
  namespace fs = std::filesystem;
  fs::path dir = fs::temp_directory_path() / ("velmora_feat_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  cv::Mat img(600, 800, CV_8U, cv::Scalar(60));
  for (int y = 24; y < 560; y += 64)
    for (int x = 24; x < 760; x += 64) img(cv::Rect(x, y, 16, 16)).setTo(220);
  std::string path = (dir / "p.jpg").string();
  ASSERT_TRUE(cv::imwrite(path, img));

  MetaRecord m;
  m.path = path;
  m.w = 800;
  m.h = 600;
  Settings s;
  double mean = -1;
  auto ref = compute_features(s, m, nullptr, 0, &mean);
  ASSERT_TRUE(ref.has_value());
  EXPECT_NEAR(mean, ref->mean, 0);
  EXPECT_EQ(ref->des.rows, (int)ref->pts.size());
  EXPECT_EQ(ref->des.type(), CV_32F);

  std::vector<std::optional<Features>> got(3);
  std::vector<std::thread> ts;
  for (int i = 0; i < 3; ++i)
    ts.emplace_back([&, i] {
      cv::Ptr<cv::SIFT> det = cv::SIFT::create();
      got[i] = compute_features(s, m, det.get());
    });
  for (auto& t : ts) t.join();
  for (auto& g : got) {
    ASSERT_TRUE(g.has_value());
    ASSERT_EQ(g->pts.size(), ref->pts.size());
    for (size_t k = 0; k < g->pts.size(); ++k) EXPECT_EQ(g->pts[k], ref->pts[k]);
  }

  m.path = (dir / "missing.jpg").string();
  mean = -1;
  EXPECT_FALSE(compute_features(s, m, nullptr, 0, &mean).has_value());
  EXPECT_EQ(mean, 0.0);
  fs::remove_all(dir);
}

TEST(BraskenCamera, MatrixAndTransform) {
  Dewarp d{3000, 3000, 12.5, -8, 0.1, 0.2, 0.3, 0.4, 0.5};
  Eigen::Matrix3d K = cam_matrix(d, 5280, 3956, 0.25, 0.25);
  EXPECT_DOUBLE_EQ(K(0, 2), 663.125);
  EXPECT_DOUBLE_EQ(K(1, 2), 492.5);
  MetaRecord none;
  EXPECT_THROW(cam_matrix(none), velmora::TypeError);
  MapTransform T = transform_for(0.0, 0.05, 1000, 800, 10, 20);
  Eigen::Vector2d c = T.L * Eigen::Vector2d(600, 400) + T.t;
  EXPECT_NEAR(c.x(), 15.0, 1e-12);
  EXPECT_NEAR(c.y(), 20.0, 1e-12);
}

TEST(BraskenCamera, PrincipalPointLandsOnThePosition) {
  // A photograph looks straight down through its principal point, not its centre: that
  // pixel lands on the GPS position whatever the heading, so lines flown north and south
  // keep no offset between them.
  MetaRecord m;
  m.w = 1000, m.h = 800;
  EXPECT_EQ(nadir_offset(m), Eigen::Vector2d::Zero());
  m.dewarp = Dewarp{700, 700, 12.5, -8, 0, 0, 0, 0, 0};
  const Eigen::Vector2d off = nadir_offset(m);
  EXPECT_EQ(off, Eigen::Vector2d(12.5, -8));
  const Eigen::Vector2d pp(500 + 12.5, 400 - 8);
  for (double yaw : {0.0, 180.0, 37.0}) {
    MapTransform T = transform_for(yaw, 0.05, 1000, 800, 10, 20, 1.0, -2.0, off);
    Eigen::Vector2d q = T.L * pp + T.t;
    EXPECT_NEAR(q.x(), 11.0, 1e-12) << yaw;
    EXPECT_NEAR(q.y(), 18.0, 1e-12) << yaw;
    // The refined transform turns and scales about that same point.
    MapTransform R =
        transform_refined(yaw, 0.05, 1000, 800, 10, 20, Eigen::Vector2d(3, 4), 0.3, 0.02, off);
    q = R.L * pp + R.t;
    EXPECT_NEAR(q.x(), 13.0, 1e-12) << yaw;
    EXPECT_NEAR(q.y(), 24.0, 1e-12) << yaw;
  }
}

TEST(BraskenFeatures, SpreadKeypointsOverCellsAndOctaves) {
  // 100 x 100 image, grid 2: ten strong keypoints of octave 0 in the top-left cell, two
  // weak ones in two other cells and one weak one of octave 2 (packed as OpenCV
  // does, layer in bits 8-15) in the top-left cell.
  std::vector<cv::KeyPoint> kp;
  for (int i = 0; i < 10; ++i) {
    kp.emplace_back(cv::Point2f(10.0f + i, 10.0f), 2.0f, -1.0f, 1.0f + 0.1f * i, 0 | (1 << 8));
  }
  kp.emplace_back(cv::Point2f(80, 20), 2.0f, -1.0f, 0.01f, 0);  // top-right
  kp.emplace_back(cv::Point2f(90, 70), 2.0f, -1.0f, 0.02f, 0);
  kp.emplace_back(cv::Point2f(20, 30), 8.0f, -1.0f, 0.005f, 2 | (1 << 8));
  kp.emplace_back(cv::Point2f(5, 5), 1.0f, -1.0f, 0.5f, 255 | (2 << 8));  // octave -1
  const cv::Size img(100, 100);
  struct Case {
    int n;
    std::vector<int> want;
  };
  const Case cases[] = {
      {0, {}},
      {14, {}},
      {99, {}},  // all
      // round 1: the strongest of each bucket: 9 (octave 0), 13 (octave -1), 11, 10, 12
      {4, {9, 10, 11, 13}},
      {5, {9, 10, 11, 12, 13}},
      {7, {7, 8, 9, 10, 11, 12, 13}},  // then the rest of the strong bucket, strongest first
  };
  for (const Case& c : cases) {
    std::vector<int> want = c.want;
    if (want.empty())
      for (int i = 0; i < 14; ++i) want.push_back(i);
    EXPECT_EQ(spread_keypoints(kp, c.n, img, 2), want) << "n " << c.n;
  }
}
