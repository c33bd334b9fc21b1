#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <set>

#include <opencv2/core.hpp>

#include "base/errors.hpp"
#include "base/pool.hpp"
#include "photo/brasken/mosaic/pairs.hpp"

using namespace velmora::brasken;

// The KD-trees shuffle with the thread's OpenCV generator: whatever state it has, a
// pair matches the same way, and the thread gets its own state back.
TEST(BraskenPairs, MatcherRepeatsWhateverRanBefore) {
  cv::Mat train(400, 128, CV_32F), query(300, 128, CV_32F);
  cv::RNG rng(11);
  rng.fill(train, cv::RNG::NORMAL, 0, 1);
  rng.fill(query, cv::RNG::NORMAL, 0, 1);
  PairMatcher m;
  auto first = m.knn2(query, train);
  cv::theRNG() = cv::RNG(12345);
  std::srand(777);
  const cv::RNG before = cv::theRNG();
  auto second = m.knn2(query, train);
  EXPECT_EQ(cv::theRNG().state, before.state);
  ASSERT_EQ(first.size(), second.size());
  for (size_t q = 0; q < first.size(); ++q)
    for (size_t k = 0; k < 2; ++k) EXPECT_EQ(first[q][k].trainIdx, second[q][k].trainIdx);
  EXPECT_TRUE(m.knn2(query, train.rowRange(0, 1)).empty());
}

// An index built once for a train set answers every query as the matcher does afresh
// (indices and distances to the bit), from several threads at once; too small a train
// set or an empty query gives nothing, as there.
TEST(BraskenPairs, TrainIndexAnswersAsTheMatcher) {
  cv::Mat train(500, 128, CV_32F);
  cv::RNG rng(3);
  rng.fill(train, cv::RNG::NORMAL, 0, 1);
  std::vector<cv::Mat> queries(6);
  for (auto& q : queries) {
    q.create(350, 128, CV_32F);
    rng.fill(q, cv::RNG::NORMAL, 0, 1);
  }
  PairMatcher m;
  const TrainIndex idx(train);
  std::vector<std::vector<std::vector<cv::DMatch>>> got(queries.size());
  velmora::parallel_for(queries.size(), 3, [&](size_t k) { got[k] = idx.knn2(queries[k]); });
  for (size_t k = 0; k < queries.size(); ++k) {
    const auto want = m.knn2(queries[k], train);
    ASSERT_EQ(got[k].size(), want.size());
    for (size_t q = 0; q < want.size(); ++q) {
      ASSERT_EQ(got[k][q].size(), want[q].size());
      for (size_t r = 0; r < want[q].size(); ++r) {
        EXPECT_EQ(got[k][q][r].queryIdx, want[q][r].queryIdx);
        EXPECT_EQ(got[k][q][r].trainIdx, want[q][r].trainIdx);
        EXPECT_EQ(got[k][q][r].distance, want[q][r].distance);
      }
    }
    const RowMatches a = ratio_matches(idx, queries[k]), b = ratio_matches(m, queries[k], train);
    ASSERT_EQ(a.size(), b.size());
    for (size_t r = 0; r < a.size(); ++r) EXPECT_TRUE(a[r].a == b[r].a && a[r].b == b[r].b);
  }
  EXPECT_TRUE(TrainIndex(train.rowRange(0, 1)).knn2(queries[0]).empty());
  EXPECT_TRUE(idx.knn2(cv::Mat()).empty());
}

TEST(BraskenPairs, SeededChoiceDrawsDistinctIndicesRepeatably) {
  Choose a = seeded_choice(0), b = seeded_choice(0);
  for (int round = 0; round < 3; ++round) {
    auto x = a(300, 50), y = b(300, 50);
    EXPECT_EQ(x, y);
    std::set<long long> s(x.begin(), x.end());
    EXPECT_EQ(s.size(), 50u);
    EXPECT_GE(*s.begin(), 0);
    EXPECT_LT(*s.rbegin(), 300);
  }
  EXPECT_NE(seeded_choice(1)(300, 50), seeded_choice(0)(300, 50));
  EXPECT_THROW(a(10, 11), velmora::ValueError);
}

namespace {
// Two photographs over common ground: b sees the points a sees in another order, with a
// little descriptor noise, and each side has points of its own the other lacks.
struct TwoPhotos {
  Points2 a_world, b_world;
  cv::Mat a_des, b_des;
};
TwoPhotos two_photos() {
  cv::RNG rng(5);
  const int common = 160, extra = 60;
  cv::Mat ground(common, 128, CV_32F);
  rng.fill(ground, cv::RNG::NORMAL, 0, 1);
  TwoPhotos t;
  t.a_world.resize(common + extra, 2);
  t.b_world.resize(common + extra, 2);
  t.a_des.create(common + extra, 128, CV_32F);
  t.b_des.create(common + extra, 128, CV_32F);
  rng.fill(t.a_des, cv::RNG::NORMAL, 0, 1);
  rng.fill(t.b_des, cv::RNG::NORMAL, 0, 1);
  for (int r = 0; r < common + extra; ++r) {
    t.a_world(r, 0) = rng.uniform(0.0, 80.0), t.a_world(r, 1) = rng.uniform(0.0, 60.0);
    t.b_world(r, 0) = rng.uniform(0.0, 80.0), t.b_world(r, 1) = rng.uniform(0.0, 60.0);
  }
  for (int g = 0; g < common; ++g) {
    const int rb = (g * 37 + 11) % (common + extra);  // b's row of ground point g
    cv::Mat noise(1, 128, CV_32F);
    rng.fill(noise, cv::RNG::NORMAL, 0, 0.05);
    ground.row(g).copyTo(t.a_des.row(g));
    cv::Mat(ground.row(g) + noise).copyTo(t.b_des.row(rb));
    // b's placement is off by a small shift and some placement noise.
    t.b_world(rb, 0) = t.a_world(g, 0) - 1.5 + rng.gaussian(0.2);
    t.b_world(rb, 1) = t.a_world(g, 1) + 0.8 + rng.gaussian(0.2);
  }
  return t;
}
// b's placement turned by `deg` about (40, 30).
Points2 turned(const Points2& p, double deg) {
  const double c = std::cos(deg * M_PI / 180.0), s = std::sin(deg * M_PI / 180.0);
  Points2 out(p.rows(), 2);
  for (Eigen::Index r = 0; r < p.rows(); ++r) {
    const double x = p(r, 0) - 40.0, y = p(r, 1) - 30.0;
    out(r, 0) = 40.0 + c * x - s * y, out(r, 1) = 30.0 + s * x + c * y;
  }
  return out;
}
}  // namespace

// The matches of a pair read only its descriptors: the matches taken once and fitted on
// any later placement give what measuring that placement from scratch gives.
TEST(BraskenPairs, MatchesKeptFromOnePlacementFitAnyOther) {
  const Settings s;
  const PairMatcher m;
  const TwoPhotos t = two_photos();
  const RowMatches kept = ratio_matches(m, t.a_des, t.b_des);
  ASSERT_GE(kept.size(), 100u);
  for (double deg : {0.0, 180.0, 90.0, -33.0}) {
    SCOPED_TRACE(deg);
    const Points2 b = turned(t.b_world, deg);
    const auto one = measure_pair_similarity(s, m, t.a_world, t.a_des, b, t.b_des);
    const auto two = similarity_from_matches(s, t.a_world, b, kept);
    ASSERT_TRUE(one && two);
    double rot = std::remainder(one->rot_deg + deg, 360.0);
    EXPECT_NEAR(rot, 0.0, 1.0);  // the fit undoes the turn
    EXPECT_GE(one->n_inliers, 140);
    EXPECT_EQ(one->n_inliers, two->n_inliers);
    EXPECT_EQ(one->rot_deg, two->rot_deg);
    EXPECT_EQ(one->scale, two->scale);
    EXPECT_EQ(one->disp, two->disp);
    EXPECT_EQ(one->qa, two->qa);
    EXPECT_EQ(one->qb, two->qb);
  }
}

TEST(BraskenPairs, SimilarityFromMatchesRefusesFewOrForeignMatches) {
  const Settings s;
  const TwoPhotos t = two_photos();
  RowMatches few = ratio_matches(PairMatcher(), t.a_des, t.b_des);
  few.resize(19);
  EXPECT_FALSE(similarity_from_matches(s, t.a_world, t.b_world, few));
  RowMatches bad = ratio_matches(PairMatcher(), t.a_des, t.b_des);
  bad[3].b = (std::int32_t)t.b_world.rows();
  EXPECT_THROW(similarity_from_matches(s, t.a_world, t.b_world, bad), velmora::IndexError);
  EXPECT_TRUE(ratio_matches(PairMatcher(), t.a_des, t.b_des.rowRange(0, 1)).empty());
}
