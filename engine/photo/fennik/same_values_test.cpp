// Which values of a run count as unchanged for a host's own objects.
#include <gtest/gtest.h>

#include "photo/fennik/same_values.hpp"

using namespace velmora;
using namespace velmora::fennik;

TEST(SameValues, CamerasByEveryField) {
  std::vector<scene::Camera> a(2);
  a[0].path = "a.jpg";
  a[1].path = "b.jpg";
  std::vector<scene::Camera> b = a;
  EXPECT_TRUE(same_value(a, b));
  b[1].R(0, 1) = 1e-9;  // a corrected heading
  EXPECT_FALSE(same_value(a, b));
  b = a;
  b[0].sigma = 3;
  EXPECT_FALSE(same_value(a, b));
  b.pop_back();
  EXPECT_FALSE(same_value(a, b));
}

TEST(SameValues, FeaturesByTheirMemoryNotTheirNumbers) {
  std::vector<ImageFeatures> a(2);
  a[0].pts = cv::Mat::zeros(4, 2, CV_32F);
  a[0].des = cv::Mat::zeros(4, 128, CV_32F);
  a[0].present = true;
  std::vector<ImageFeatures> b = a;  // headers copied: the same arrays
  EXPECT_TRUE(same_value(a, b));
  b[0].pts = a[0].pts.clone();  // equal numbers, other memory: extracted again
  EXPECT_FALSE(same_value(a, b));
  b = a;
  b[0].pts = a[0].pts.rowRange(0, 3);  // the same memory, fewer rows
  EXPECT_FALSE(same_value(a, b));
  b = a;
  b[1].unreadable = true;
  EXPECT_FALSE(same_value(a, b));
}

TEST(SameValues, PairsAndMatches) {
  EXPECT_TRUE(same_value(std::vector<Pair>{{0, 1}, {1, 2}}, std::vector<Pair>{{0, 1}, {1, 2}}));
  EXPECT_FALSE(same_value(std::vector<Pair>{{0, 1}, {1, 2}}, std::vector<Pair>{{0, 1}}));
  MatchIdx m(2, 2);
  m << 0, 1, 2, 3;
  PairMatches a = {{{0, 1}, m}};
  PairMatches b = a;
  EXPECT_TRUE(same_value(a, b));
  b[0].second(1, 1) = 4;
  EXPECT_FALSE(same_value(a, b));
  b[0].second = m.topRows(1);  // a shorter match list must not compare element-wise
  EXPECT_FALSE(same_value(a, b));
  b = a;
  b.push_back({{1, 2}, m});  // the guided pass added a pair
  EXPECT_FALSE(same_value(a, b));
}

// A replaced step's object comes back while the value is unchanged; a changed value gets
// one new object, made once and then kept.
TEST(SameValues, KeptObjectsFollowTheValue) {
  KeptObject<std::vector<Pair>> kept;
  int made = 0;
  auto make = [&](const std::vector<Pair>& v) {
    ++made;
    return HostObject(std::make_shared<size_t>(v.size()));
  };
  const HostObject handed = std::make_shared<int>(1);
  kept.keep(handed, {{0, 1}});
  EXPECT_EQ(kept.get({{0, 1}}, make), handed);
  const HostObject grown = kept.get({{0, 1}, {1, 2}}, make);
  EXPECT_NE(grown, handed);
  EXPECT_EQ(kept.get({{0, 1}, {1, 2}}, make), grown);
  EXPECT_EQ(made, 1);
  EXPECT_EQ(*static_cast<size_t*>(grown.get()), 2u);
  // Nothing handed over yet: made from the value.
  KeptObject<std::vector<Pair>> fresh;
  EXPECT_TRUE(fresh.get({}, make));
  EXPECT_EQ(made, 2);
}
