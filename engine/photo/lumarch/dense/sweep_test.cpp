#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <random>
#include <set>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "base/pytext.hpp"
#include "photo/lumarch/dense/scheduler.hpp"
#include "photo/lumarch/dense/sweep.hpp"

namespace velmora::lumarch {
namespace {

std::vector<TileKey> origins(int n) {
  std::vector<TileKey> o;
  for (int i = 0; i < n; ++i) o.emplace_back(i * 128, 0);
  return o;
}

TEST(RunTiles, CountLinesEveryTwentyAndAtTheEnd) {
  std::vector<std::string> lines;
  std::vector<NamedEngine> none;
  std::mutex mu;
  std::multiset<long long> seen;
  run_tiles(
      origins(45), none, 4,
      [&](long long, long long c0, TileEngine*) {
        std::lock_guard<std::mutex> g(mu);
        seen.insert(c0);
      },
      [&](const std::string& l) { lines.push_back(l); });
  EXPECT_EQ(seen.size(), 45u);
  EXPECT_EQ(std::set<long long>(seen.begin(), seen.end()).size(), 45u);
  EXPECT_EQ(lines, (std::vector<std::string>{"  DSM day o 20/45", "  DSM day o 40/45",
                                             "  DSM day o 45/45"}));
}

TEST(RunTiles, CpuErrorsAreRaisedAfterTheOthersEmptyTheQueue) {
  std::vector<NamedEngine> none;
  std::atomic<int> calls{0}, fails{0};
  auto tile = [&](long long, long long, TileEngine*) {
    ++calls;
    if (fails.fetch_add(1) < 2) throw std::runtime_error("tile failed");
  };
  EXPECT_THROW(run_tiles(origins(30), none, 4, tile, {}), std::runtime_error);
  EXPECT_EQ(calls.load(), 30);
}

struct FailingEngine : TileEngine {
  bool paged() override { return false; }
  long long nslots() override { return 0; }
  std::optional<std::vector<float>> tile_volume(const std::vector<int>&, double, double, double,
                                                const std::vector<double>&, int, int, double,
                                                double, long long, bool, bool, bool) override {
    return std::nullopt;
  }
};

TEST(RunTiles, FailingEngineTileGoesBackToTheCpu) {
  std::vector<NamedEngine> engines;
  engines.emplace_back("GFX", std::make_unique<FailingEngine>());
  std::mutex mu;
  std::vector<std::pair<long long, bool>> done;
  std::atomic<bool> failed{false};
  auto tile = [&](long long, long long c0, TileEngine* e) {
    if (e) {
      failed = true;
      throw std::runtime_error(std::string(70, 'e'));
    }
    // The CPU thread holds its first tile until the engine has had one.
    for (int i = 0; i < 5000 && !failed; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::lock_guard<std::mutex> g(mu);
    done.emplace_back(c0, e != nullptr);
  };
  std::vector<std::string> lines;
  run_tiles(origins(5), engines, 2, tile, [&](const std::string& l) { lines.push_back(l); });
  EXPECT_EQ(done.size(), 5u);
  ASSERT_GE(lines.size(), 2u);
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "  GPU GFX loi (" + std::string(60, 'e') + "), chuyen o nay sang CPU"),
            lines.end());
  // The requeued tile is counted unless the calling thread picked it up as a leftover.
  EXPECT_TRUE(lines.back() == "  Phan chia o: CPU 5" || lines.back() == "  Phan chia o: CPU 4");
}

TEST(PyFirstChars, CutsByCodePoint) {
  EXPECT_EQ(py_first_chars("\xc3\xa0"
                        "bc",
                        2),
            "\xc3\xa0"
            "b");
  EXPECT_EQ(py_first_chars("ab", 60), "ab");
}

// An engine whose volume is given: the height choice alone.
struct FixedEngine : TileEngine {
  std::vector<float> vol;
  bool paged() override { return false; }
  long long nslots() override { return 0; }
  std::optional<std::vector<float>> tile_volume(const std::vector<int>&, double, double, double,
                                                const std::vector<double>&, int, int, double,
                                                double, long long, bool, bool, bool) override {
    return vol;
  }
};

Eigen::Matrix3d nadir() { return Eigen::Vector3d(1, -1, -1).asDiagonal(); }

struct TileFixture {
  scene::Cameras cams;
  Settings s;
  GrayEntry g;
  SweepRun run;
  // Two nadir photographs 100 m above the middle of the grid (cells of 1 m from (0, 0)
  // east and south) that see every cell at every level.
  TileFixture(int rows, int cols, std::vector<double> levels) {
    for (int i = 0; i < 2; ++i)
      cams.push_back(scene::pinhole(nadir(), Eigen::Vector3d(cols / 2.0, -rows / 2.0, 100), 10, 500, 500));
    run.wh = {{1000, 1000}, {1000, 1000}};
    g.g = cv::Mat::zeros(10, 10, CV_32F);
    g.sc = 1;
    run.cams = &cams;
    run.s = &s;
    run.levels = std::move(levels);
    run.gray = {&g, &g};
    run.vbox = {{-1e9, 1e9, -1e9, 1e9}, {-1e9, 1e9, -1e9, 1e9}};
    run.rows = rows;
    run.cols = cols;
    run.res = 1;
    run.prior = cv::Mat(rows, cols, CV_32F, cv::Scalar(10.0f));
    run.Z = run.prior.clone();
    run.conf = cv::Mat::zeros(rows, cols, CV_8U);
  }
};

TEST(DoTile, ParabolaAndConfidence) {
  // One cell; five levels 0.5 m apart.
  TileFixture t(1, 1, {-1.0, -0.5, 0.0, 0.5, 1.0});
  FixedEngine e;
  e.vol = {2.0f, 1.0f, 0.4f, 0.6f, 2.0f};
  do_tile(t.run, 0, 0, &e);
  EXPECT_TRUE(t.run.conf.at<uint8_t>(0, 0));
  // den 0.8, sub 0.25 levels: 0.125 m above the level's height.
  EXPECT_NEAR(t.run.Z.at<float>(0, 0), 10.0 + 0.0 + 0.125, 1e-6);
  // A minimum on the first level is never confident; the prior stays.
  e.vol = {0.1f, 1.0f, 1.0f, 1.0f, 1.0f};
  do_tile(t.run, 0, 0, &e);
  EXPECT_FALSE(t.run.conf.at<uint8_t>(0, 0));
  EXPECT_EQ(t.run.Z.at<float>(0, 0), 10.0f);
  // cmin 0.5 against 0.85 cmean: mean 0.58 fails, 0.6 passes.
  for (auto [m, want] : {std::pair{0.58f, false}, std::pair{0.6f, true}}) {
    const float rest = (5 * m - 0.5f) / 4;
    e.vol = {rest, rest, 0.5f, rest, rest};
    do_tile(t.run, 0, 0, &e);
    EXPECT_EQ((bool)t.run.conf.at<uint8_t>(0, 0), want) << m;
  }
  // Equal least costs: the lowest index (1) wins, its parabola leans to the next level
  // and is clipped at half a step; index 2 would have given a flat parabola and 10.0.
  e.vol = {1.0f, 0.4f, 0.4f, 0.4f, 1.0f};
  do_tile(t.run, 0, 0, &e);
  EXPECT_NEAR(t.run.Z.at<float>(0, 0), 10.0 - 0.5 + 0.25, 1e-6);
}

TEST(DoTile, TwoViewsFromThePriorToTheChosenHeight) {
  // The cell (0.5, -0.5) at the prior 10 m lies 98 m east of the second photograph's
  // principal point at the left edge of its 100-px frame, f 90: it falls in the frame's
  // margin at 10 m and inside it below about 9.07 m. A clear minimum at 9 m is a match
  // that photograph could make only beyond the first's view of the prior height.
  auto with_second_at = [](double x) {
    TileFixture t(1, 1, {-2, -1.5, -1, -0.5, 0, 0.5, 1});
    t.cams[1] = scene::pinhole(nadir(), Eigen::Vector3d(x, 0, 100), 90, 0, 50);
    t.run.wh[1] = {100, 100};
    return t;
  };
  FixedEngine e;
  e.vol = {2, 2, 0.3f, 2, 2, 2, 2};
  for (auto [x, want] : {std::pair{0.5 - 98, false}, std::pair{0.5 - 50, true}}) {
    TileFixture t = with_second_at(x);
    t.run.cams = &t.cams;
    t.run.s = &t.s;
    t.run.gray = {&t.g, &t.g};
    do_tile(t.run, 0, 0, &e);
    EXPECT_EQ((bool)t.run.conf.at<uint8_t>(0, 0), want) << x;
    EXPECT_NEAR(t.run.Z.at<float>(0, 0), want ? 9.0 : 10.0, 1e-6) << x;
  }
}

TEST(DoTile, AmbiguityTest) {
  TileFixture t(1, 1, {-3, -2.5, -2, -1.5, -1, -0.5, 0, 0.5, 1});
  FixedEngine e;
  e.vol = {1, 0.5f, 1, 1, 1, 1, 0.55f, 1, 1};
  do_tile(t.run, 0, 0, &e);
  EXPECT_TRUE(t.run.conf.at<uint8_t>(0, 0));
  t.s.AMB_RATIO = 1.2;
  do_tile(t.run, 0, 0, &e);
  EXPECT_FALSE(t.run.conf.at<uint8_t>(0, 0));
  // Three levels: no level is farther than two steps, the test passes.
  TileFixture u(1, 1, {-0.5, 0, 0.5});
  u.s.AMB_RATIO = 1.2;
  e.vol = {1, 0.5f, 1};
  do_tile(u.run, 0, 0, &e);
  EXPECT_TRUE(u.run.conf.at<uint8_t>(0, 0));
}

TEST(DoTile, EdgeTileGeometryAndSkippedTile) {
  TileFixture t(100, 300, {-0.5, 0, 0.5});
  struct Shape : TileEngine {
    int h = 0, w = 0;
    bool paged() override { return false; }
    long long nslots() override { return 0; }
    std::optional<std::vector<float>> tile_volume(const std::vector<int>&, double, double, double,
                                                  const std::vector<double>&, int hh, int ww,
                                                  double, double, long long, bool, bool,
                                                  bool) override {
      h = hh;
      w = ww;
      std::vector<float> v(3 * (size_t)hh * (size_t)ww, 1.0f);
      for (size_t k = 0; k < (size_t)hh * (size_t)ww; ++k) v[(size_t)hh * (size_t)ww + k] = 0.1f;
      return v;
    }
  } e;
  do_tile(t.run, 0, 256, &e);
  EXPECT_EQ(e.h, 100);
  EXPECT_EQ(e.w, 52);
  EXPECT_EQ(cv::countNonZero(t.run.conf.colRange(256, 300)), 100 * 44);
  EXPECT_EQ(cv::countNonZero(t.run.conf.colRange(0, 256)), 0);
  // One usable photograph: nothing is written.
  TileFixture u(10, 10, {-0.5, 0, 0.5});
  u.run.gray[1] = nullptr;
  do_tile(u.run, 0, 0, &e);
  EXPECT_EQ(cv::countNonZero(u.run.conf), 0);
}

TEST(FastLevels, FewerThanTwoViewsFillTwo) {
  TileFixture t(4, 4, {-0.5, 0, 0.5});
  t.s.COST_MODE = "var";
  std::vector<double> XX(16, 0), YY(16, 0), pz(16, 0);
  std::vector<float> vol(48, -1);
  fast_levels(t.run, {0}, XX, YY, pz, vol.data(), 4, 4);
  for (float v : vol) EXPECT_EQ(v, 2.0f);
}

TEST(PriorWindow, RoundsMakesOddAndFloors) {
  for (auto [res, want] : {std::pair{0.5, 17}, {1.0, 9}, {2.0, 5}, {4.0, 3}, {16.0, 3}})
    EXPECT_EQ(prior_window(res), want) << res;
}

}  // namespace
}  // namespace velmora::lumarch

namespace velmora::lumarch {
namespace {

TEST(MedianReflect, SlidingWindowEqualsSelection) {
  // Heights on a 0.25 m step, so that windows hold many equal values; grids smaller than
  // the window reflect more than once.
  std::mt19937 rng(3);
  std::uniform_int_distribution<int> ud(0, 40);
  for (auto [rows, cols] : {std::pair{1, 1}, {3, 40}, {40, 3}, {50, 37}, {7, 9}})
    for (int size : {3, 5, 17}) {
      cv::Mat Z(rows, cols, CV_32F);
      for (int r = 0; r < rows; ++r)
        for (int c = 0; c < cols; ++c) Z.at<float>(r, c) = 10.0f + 0.25f * (float)ud(rng);
      const cv::Mat b = detail::median_reflect_select(Z, size);
      for (bool avx2 : {false, true}) {
        const cv::Mat a = detail::median_reflect_sliding(Z, size, avx2);
        EXPECT_EQ(cv::countNonZero(a != b), 0) << rows << "x" << cols << " " << size << avx2;
      }
    }
  // 0 1 2 / 3 4 5 / 6 7 8 with a 3 window: the centre's median is 4; the corner (0, 0)
  // sees 0 0 1 / 0 0 1 / 3 3 4 (edge cells repeated), median 1.
  cv::Mat Z = (cv::Mat_<float>(3, 3) << 0, 1, 2, 3, 4, 5, 6, 7, 8);
  const cv::Mat m = median_reflect(Z, 3);
  EXPECT_EQ(m.at<float>(1, 1), 4.0f);
  EXPECT_EQ(m.at<float>(0, 0), 1.0f);
}

}  // namespace
}  // namespace velmora::lumarch
