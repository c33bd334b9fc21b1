#include <gtest/gtest.h>

#include <cstdlib>
#include <set>

#include <opencv2/core.hpp>

#include "base/errors.hpp"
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
