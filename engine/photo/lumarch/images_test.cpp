#include <gtest/gtest.h>

#include <memory>

#include "photo/lumarch/images.hpp"

namespace velmora::lumarch {
namespace {

std::shared_ptr<const UndistMaps> maps() { return std::make_shared<UndistMaps>(); }

TEST(UndistortCache, FirstInFirstOutAndHitsDoNotRefresh) {
  UndistortCache c(6);
  for (int i = 0; i < 6; ++i) c.insert(undist_key(100 + i, 50, 1, 1, 1, 0.1, 0), maps());
  // The first key is looked up last, yet it is the one the seventh evicts.
  ASSERT_TRUE(c.find(undist_key(100, 50, 1, 1, 1, 0.1, 0)));
  c.insert(undist_key(200, 50, 1, 1, 1, 0.1, 0), maps());
  auto keys = c.keys();
  ASSERT_EQ(keys.size(), 6u);
  EXPECT_EQ(keys.front().w, 101);
  EXPECT_EQ(keys.back().w, 200);
  EXPECT_FALSE(c.find(undist_key(100, 50, 1, 1, 1, 0.1, 0)));
  // A second insertion under a key replaces its maps and keeps its place.
  auto fresh = maps();
  c.insert(undist_key(103, 50, 1, 1, 1, 0.1, 0), fresh);
  EXPECT_EQ(c.keys()[2].w, 103);
  EXPECT_EQ(c.find(undist_key(103, 50, 1, 1, 1, 0.1, 0)), fresh);
}

TEST(UndistortCache, KeyRoundsIntrinsicsAndTerms) {
  EXPECT_EQ(undist_key(10, 10, 2000.0001, 1, 1, 0.1, 0),
            undist_key(10, 10, 2000.0004, 1, 1, 0.1, 0));
  EXPECT_FALSE(undist_key(10, 10, 2000.0001, 1, 1, 0.1, 0) ==
               undist_key(10, 10, 2000.0006, 1, 1, 0.1, 0));
  // Half to even on the binary value, as Python's round: 0.0000005 is stored just below.
  EXPECT_EQ(undist_key(1, 1, 0, 0, 0, 0.0000005, 0).k1, 0.0);
  EXPECT_EQ(undist_key(1, 1, 0, 0, 0, -0.1234567, 0).k1, -0.123457);
}

TEST(UndistortMaps, PrincipalPointMapsToItself) {
  // Decoded at half size: the principal point (cx sc - 0.5, cy sc - 0.5) is pixel (50, 30).
  UndistMaps m = build_undistort_maps(120, 80, 101.0, 61.0, 90.0, -0.2, 0.05, 0.5);
  EXPECT_NEAR(m.map_x.at<float>(30, 50), 50.0f, 1e-4);
  EXPECT_NEAR(m.map_y.at<float>(30, 50), 30.0f, 1e-4);
  // Barrel distortion: a corner samples closer to the centre than itself.
  EXPECT_GT(m.map_x.at<float>(0, 0), 0.0f);
  EXPECT_GT(m.map_y.at<float>(0, 0), 0.0f);
}

}  // namespace
}  // namespace velmora::lumarch
