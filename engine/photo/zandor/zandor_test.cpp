/*
 * Checks two calculations of the scene profile on hand-worked values: the median window in cells
 * and the horizontal area, including its fallback.
 */
#include <gtest/gtest.h>

#include "photo/zandor/profile.hpp"

namespace zd = velmora::zandor;

// Setting the lowest bit makes even counts odd: 8 / 0.5 = 16 becomes 17.
TEST(ZandorProfile, SmoothingWindowFollowsEightMetres) {
  // 8 / 0.64 = 12.5 goes to the even 12, then made odd.
  const std::pair<double, int> cases[] = {{0.5, 17}, {1.0, 9}, {2.0, 5}, {0.64, 13},
                                          {3.0, 3},  {4.0, 3}, {0.25, 33}};
  for (auto [res, w] : cases) EXPECT_EQ(zd::smoothing_window(res), w) << res;
}

TEST(ZandorProfile, AreaFallsBackToBoundingRectangle) {
  zd::Points sq(4, 3);
  sq << 0, 0, 0, 10, 0, 0, 10, 20, 0, 0, 20, 0;
  EXPECT_DOUBLE_EQ(zd::covered_area_m2(sq), 200.0);
  zd::Points line(3, 3);
  line << 0, 0, 0, 1, 2, 0, 2, 4, 0;  // one line: no hull, the rectangle 2 x 4
  EXPECT_DOUBLE_EQ(zd::covered_area_m2(line), 8.0);
  zd::Points ns(3, 3);
  // All points share one x, so the rectangle is 0 x 9.
  ns << 5, 0, 0, 5, 3, 0, 5, 9, 0;
  EXPECT_DOUBLE_EQ(zd::covered_area_m2(ns), 0.0);
}
