// Pool behaviour of feature extraction and pair matching, through fake host stores.
#include <gtest/gtest.h>

#include <Eigen/Geometry>

#include <atomic>
#include <chrono>
#include <mutex>
#include <random>
#include <stdexcept>
#include <thread>

#include <sched.h>

#include "base/errors.hpp"
#include "base/cpus.hpp"
#include "photo/brasken/features.hpp"
#include "photo/brasken/mosaic/driver.hpp"
#include "photo/fennik/camera_model.hpp"
#include "photo/fennik/features.hpp"
#include "photo/fennik/matching.hpp"

using namespace velmora;
using namespace velmora::fennik;

namespace {

class MemFeatures : public FeatureStore {
 public:
  Location locate(size_t cam, const FeatureKey&) override { return std::make_shared<size_t>(cam); }
  std::optional<ImageFeatures> load(size_t, const Location&) override { return std::nullopt; }
  void save(const Location& fp, const ImageFeatures&) override {
    std::lock_guard<std::mutex> lk(mu);
    saved.push_back(*static_cast<size_t*>(fp.get()));
  }
  bool reports() override { return true; }
  void partial(long long d, long long t) override { partials.push_back(d); }
  std::mutex mu;
  std::vector<size_t> saved;
  std::vector<long long> partials;
};

ImageFeatures tagged(size_t i) {
  ImageFeatures f;
  f.pts = cv::Mat(1, 2, CV_32F, cv::Scalar((float)i));
  f.des = cv::Mat(1, 128, CV_32F, cv::Scalar(0));
  f.present = true;
  return f;
}

}  // namespace

TEST(FennikFeatures, ResultsInCameraOrderWhateverFinishesFirst) {
  MemFeatures store;
  std::vector<std::string> lines;
  ComputeFeatures compute = [](size_t i, cv::SIFT&) {
    std::this_thread::sleep_for(std::chrono::milliseconds((i % 3) * 3));
    ImageFeatures f = tagged(i);
    if (i == 4) {
      f = ImageFeatures();
      f.unreadable = true;
    }
    return f;
  };
  auto out = extract_features(21, FeatureKey{100, 200}, compute, store,
                              [&](const std::string& s) { lines.push_back(s); });
  ASSERT_EQ(out.size(), 21u);
  for (size_t i = 0; i < out.size(); ++i) {
    if (i == 4) {
      EXPECT_FALSE(out[i].present);
      continue;
    }
    EXPECT_EQ(out[i].pts.at<float>(0, 0), (float)i);
  }
  EXPECT_EQ(store.saved.size(), 20u);  // the unreadable one is not stored
  EXPECT_EQ(std::count(store.saved.begin(), store.saved.end(), 4u), 0);
  EXPECT_EQ(store.partials, (std::vector<long long>{10, 20, 21}));
  EXPECT_EQ(lines, (std::vector<std::string>{"  dac trung 10/21", "  dac trung 20/21"}));
}

// The calling thread restricted to the first `n` processors of its mask while in scope.
class Pinned {
 public:
  explicit Pinned(int n) {
    CPU_ZERO(&old_);
    ok_ = sched_getaffinity(0, sizeof(old_), &old_) == 0;
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int c = 0, got = 0; ok_ && c < CPU_SETSIZE && got < n; ++c)
      if (CPU_ISSET(c, &old_)) CPU_SET(c, &set), ++got;
    ok_ = ok_ && sched_setaffinity(0, sizeof(set), &set) == 0;
  }
  ~Pinned() {
    if (ok_) sched_setaffinity(0, sizeof(old_), &old_);
  }
  bool ok() const { return ok_; }

 private:
  cpu_set_t old_;
  bool ok_ = false;
};

TEST(FennikFeatures, DefaultPoolFollowsTheProcessorsThisProcessMayUse) {
  // A run held to a few processors (taskset, a container's cpuset) starts no more
  // detectors than those, nor fewer than three; a pool size asked for is kept.
  const int all = usable_cpus();
  ASSERT_GE(all, 1);
  EXPECT_LE(all, (int)std::max(1u, std::thread::hardware_concurrency()));
  EXPECT_LE(feature_workers(0), std::max(3, all));
  EXPECT_GE(feature_workers(0), 3);
  for (int n : {1, 4}) {
    if (n > all) continue;
    Pinned pin(n);
    ASSERT_TRUE(pin.ok());
    EXPECT_EQ(usable_cpus(), n);
    EXPECT_LE(feature_workers(0), std::max(3, n));
    EXPECT_EQ(feature_workers(7), 7);
  }
  EXPECT_EQ(usable_cpus(), all);
}

TEST(FennikMatchAll, DefaultPoolFollowsTheProcessorsThisProcessMayUse) {
  // The matching pool (also the relative rotations' and the guided matching's) runs one
  // worker a usable processor, three at least; a size asked for is kept.
  const int all = usable_cpus();
  EXPECT_EQ(match_workers(0), std::max(3, all));
  for (int n : {1, 2, 5}) {
    if (n > all) continue;
    Pinned pin(n);
    ASSERT_TRUE(pin.ok());
    EXPECT_EQ(match_workers(0), std::max(3, n)) << n << " processors";
    EXPECT_EQ(match_workers(7), 7);
  }
}

TEST(FennikFeatures, DefaultPoolsFitTheFreeMemory) {
  // One detection holds about 1.04 GB at 2400 px and 0.46 GB at 1600 (brasken's
  // estimate). The reconstruction's pool keeps to six tenths of the free memory and runs
  // three detectors at least; the 2D mosaic's keeps to 4 GB as well, runs one at least
  // and no more than its photographs.
  const long long gb = 1000000000LL;
  EXPECT_EQ(feature_worker_bytes(2400), brasken::detector_bytes(2400));
  EXPECT_NEAR((double)brasken::detector_bytes(2400), 1.04e9, 0.01e9);
  struct Case {
    int cpus, side;
    std::optional<long long> free;
    long long photos;
    int fennik, mosaic;
  } cases[] = {
      {16, 2400, 64 * gb, 100, 16, 3},   {16, 2400, 4 * gb, 100, 3, 2},
      {16, 2400, 17 * gb / 2, 100, 4, 3}, {16, 1200, 8 * gb, 100, 16, 15},
      {16, 2400, std::nullopt, 100, 16, 3}, {2, 2400, 64 * gb, 100, 3, 2},
      {16, 2400, 0, 100, 3, 1},          {16, 4800, 20 * gb, 100, 3, 1},
      // Two processors with 24 GB free, sixteen with 4 GB, at either pool's default side.
      {2, 2400, 24 * gb, 100, 3, 2},     {2, 1600, 24 * gb, 100, 3, 2},
      {16, 2400, 4 * gb, 100, 3, 2},     {16, 1600, 4 * gb, 100, 5, 5},
      {16, 1600, 64 * gb, 100, 16, 8},   {16, 1600, 64 * gb, 3, 16, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.cpus) + " cpus, side " + std::to_string(c.side) + ", " +
                 (c.free ? std::to_string(*c.free / 1000000) + " MB free" : "free unknown"));
    EXPECT_EQ(feature_workers(0, c.side, c.cpus, c.free), c.fennik);
    EXPECT_EQ(feature_workers(5, c.side, c.cpus, c.free), 5);
    EXPECT_EQ(brasken::mosaic_feature_workers(c.side, c.cpus, c.photos, c.free), c.mosaic);
  }
}

TEST(FennikFeatures, SameResultAndReportsForAnyPoolSize) {
  EXPECT_GE(feature_workers(0), 3);
  EXPECT_EQ(feature_workers(5), 5);
  // One worker, the floor of three, and more workers than photographs.
  for (int workers : {1, 3, 64}) {
    SCOPED_TRACE(workers);
    MemFeatures store;
    std::vector<std::string> lines;
    ComputeFeatures compute = [](size_t i, cv::SIFT&) {
      std::this_thread::sleep_for(std::chrono::milliseconds((i * 7) % 4));
      return tagged(i);
    };
    auto out = extract_features(12, FeatureKey{100, 200}, compute, store,
                                [&](const std::string& s) { lines.push_back(s); }, workers);
    ASSERT_EQ(out.size(), 12u);
    for (size_t i = 0; i < out.size(); ++i) EXPECT_EQ(out[i].pts.at<float>(0, 0), (float)i);
    EXPECT_EQ(store.partials, (std::vector<long long>{10, 12}));
    EXPECT_EQ(lines, (std::vector<std::string>{"  dac trung 10/12"}));
  }
}

TEST(FennikFeatures, FirstFailureInCameraOrderWins) {
  MemFeatures store;
  std::atomic<int> started{0};
  ComputeFeatures compute = [&](size_t i, cv::SIFT&) -> ImageFeatures {
    ++started;
    if (i == 2) {
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
      throw ValueError("two");
    }
    if (i == 3) throw KeyError("three");
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return tagged(i);
  };
  try {
    extract_features(40, FeatureKey{100, 200}, compute, store, nullptr);
    FAIL() << "no error";
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "two");
  }
  EXPECT_LT(started.load(), 40);  // nothing new starts after a failure
}

namespace {

class MemMatches : public MatchStore {
 public:
  bool resumable() override { return true; }
  std::optional<State> load() override { return std::nullopt; }
  bool writes() override { return true; }
  void save(const PairMatches&, const std::vector<Pair>& tried) override {
    ++saves;
    if (fail_saves) throw OSError(28, "full");
    last_tried = tried.size();
  }
  void partial(long long t, long long) override { partials.push_back(t); }
  void done() override { ++dones; }
  int saves = 0, dones = 0;
  bool fail_saves = false;
  size_t last_tried = 0;
  std::vector<long long> partials;
};

}  // namespace

TEST(FennikMatching, SavesOnTheIntervalAndAtTheEnd) {
  std::vector<ImageFeatures> feats(6);  // no features: every pair is rejected at once
  for (auto& f : feats) f = tagged(0);
  std::vector<Pair> pairs;
  for (int j = 1; j < 6; ++j) pairs.push_back({0, j});
  {
    MemMatches st;
    auto out = match_all(feats, pairs, nullptr, &st, [] { return -1.0; });
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(st.saves, 6);  // one per consumed pair, one at the end
    EXPECT_EQ(st.partials, (std::vector<long long>{1, 2, 3, 4, 5}));
    EXPECT_EQ(st.dones, 1);
    EXPECT_EQ(st.last_tried, 5u);
  }
  {
    MemMatches st;
    match_all(feats, pairs, nullptr, &st, [] { return 1e9; });
    EXPECT_EQ(st.saves, 1);
    EXPECT_TRUE(st.partials.empty());
  }
  {
    MemMatches st;
    st.fail_saves = true;
    match_all(feats, pairs, nullptr, &st, [] { return -1.0; });
    EXPECT_EQ(st.saves, 6);
    EXPECT_TRUE(st.partials.empty());  // partial skipped after a failed save
    EXPECT_EQ(st.dones, 0);            // and the stage is not marked finished
  }
}

TEST(FennikMatching, PairSeedStaysInRange) {
  EXPECT_EQ(pair_seed(0, 5), 5);
  EXPECT_EQ(pair_seed(3, 4), 3000013);
  for (int i : {2147, 2148, 50000, 2000000})
    for (int j : {i + 1, i + 1000}) EXPECT_GE(pair_seed(i, j), 0);
}

TEST(FennikCameraModel, RodriguesAgreesWithAngleAxis) {
  std::mt19937 rng(4);
  std::uniform_real_distribution<double> u(-3.0, 3.0);
  for (int k = 0; k < 50; ++k) {
    Eigen::Vector3d w(u(rng), u(rng), u(rng));
    Eigen::Matrix3d want = Eigen::AngleAxisd(w.norm(), w.normalized()).toRotationMatrix();
    EXPECT_LT((rodrigues(w) - want).cwiseAbs().maxCoeff(), 1e-12);
  }
  EXPECT_EQ(rodrigues(Eigen::Vector3d(1e-10, 0, 0)), Eigen::Matrix3d::Identity());
}
