#include "photo/lumarch/image_cache.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace velmora::lumarch {
namespace {

std::vector<int> keys(const ByteLru<int>& s) {
  std::vector<int> out;
  s.each([&](int k, int) { out.push_back(k); });
  return out;
}

TEST(ByteLru, EvictsTheOldestButNeverTheTwoNewest) {
  ByteLru<int> s(250);
  EXPECT_TRUE(s.put(0, 10, 100).empty());
  EXPECT_TRUE(s.put(1, 11, 100).empty());
  const auto dropped = s.put(2, 12, 100);
  ASSERT_EQ(dropped, std::vector<int>{10});
  EXPECT_EQ(keys(s), (std::vector<int>{1, 2}));
  EXPECT_EQ(s.bytes(), 200);
  // A single entry heavier than the whole budget stays, with the one before it.
  s.set_budget(1);
  EXPECT_EQ(s.put(3, 13, 1000), std::vector<int>{11});
  EXPECT_EQ(keys(s), (std::vector<int>{2, 3}));
  EXPECT_EQ(s.bytes(), 1100);
}

TEST(ByteLru, RefreshAndTouchMoveToTheRecentEnd) {
  ByteLru<int> s(1000);
  for (int k = 0; k < 4; ++k) s.put(k, k, 1);
  EXPECT_EQ(*s.touch(1), 1);
  EXPECT_EQ(s.touch(9), nullptr);
  EXPECT_EQ(s.refresh({3, 7, 0, 8}), (std::vector<int>{7, 8}));
  EXPECT_EQ(keys(s), (std::vector<int>{2, 1, 3, 0}));
  // A stored key keeps its value, its place and its weight.
  s.put(2, 99, 500);
  EXPECT_EQ(*s.touch(2), 2);
  EXPECT_EQ(s.bytes(), 4);
}

}  // namespace
}  // namespace velmora::lumarch
