/*
 * Checks grid sizing against worked numbers and extreme boxes, then digit grouping, a truncated
 * key directory and the settings' range checks. The cases call the functions directly with literal
 * input, so no point file is needed.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "base/errors.hpp"
#include "geodata/lidar/header.hpp"
#include "geodata/lidar/survey.hpp"

namespace velmora::lidar {

TEST(LidarGrid, WorkedSizes) {
  // The first two rows are set by 8 points per cell, the third by the grid limit. Row four treats
  // 0 points as 1, giving sqrt(80000) = 282.84. Row five rests on the 1e-6 area floor: sqrt(8e-6 /
  // 5) = 0.00126491.
  struct Case {
    double w, h;
    uint64_t n;
    double cell;
    long long nx, ny;
  } cases[] = {
      {100, 100, 1000000, 0.28284271, 354, 354},
      {200, 50, 400000, 0.44721360, 448, 112},
      {10000, 10000, 1000000000, 2.5, 4001, 4001},
      {100, 100, 0, 282.84271247, 1, 1},
      {0, 0, 5, 0.00126491, 1, 1},
  };
  for (const auto& c : cases) {
    Grid g = layout_grid(0, c.w, 0, c.h, c.n, 16000000);
    EXPECT_NEAR(g.cell, c.cell, 1e-7) << c.w << "x" << c.h;
    EXPECT_EQ(g.nx, c.nx);
    EXPECT_EQ(g.ny, c.ny);
  }
}

TEST(LidarGrid, AbsurdBoxesStayBounded) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Covers zero height, a huge length, NaN, infinity, a width that overflows, and reversed sides.
  const double boxes[][4] = {{0, 1e5, 0, 0}, {0, 1e300, 5, 5},          {nan, 1, 0, 1},
                             {0, inf, 0, 1}, {-1.7e308, 1.7e308, 0, 1}, {10, 0, 10, 0}};
  for (const auto& b : boxes) {
    Grid g = layout_grid(b[0], b[1], b[2], b[3], 1000, 16000000);
    EXPECT_GE(g.nx, 1);
    EXPECT_GE(g.ny, 1);
    EXPECT_LE((double)g.nx * (double)g.ny, 2.0 * 16000000 + 2);
    EXPECT_TRUE(std::isfinite(g.cell) && g.cell > 0);
  }
}

TEST(LidarText, Grouped) {
  EXPECT_EQ(grouped(0), "0");
  EXPECT_EQ(grouped(999), "999");
  EXPECT_EQ(grouped(1000), "1,000");
  EXPECT_EQ(grouped(1234567), "1,234,567");
  EXPECT_EQ(grouped(100000), "100,000");
}

TEST(LidarGeoKeys, ShortDirectoryRaises) {
  std::string p(20, '\0');
  p[6] = 2;  // two keys announced, room for one
  EXPECT_THROW(geokeys(p), ValueError);
  EXPECT_TRUE(geokeys(std::string(6, '\0')).empty());
}

TEST(LidarSettings, CheckNamesTheConstant) {
  EXPECT_NO_THROW(Settings{}.Check());
  // Each pair breaks one constant, so the message must name that one. ADD_FAILURE is needed
  // because a Check() that returned normally would otherwise pass.
  for (Settings s : {Settings{0, 1}, Settings{1, 0}}) {
    try {
      s.Check();
      ADD_FAILURE() << "accepted " << s.CHUNK << ", " << s.GRID_CELLS;
    } catch (const ValueError& e) {
      EXPECT_NE(std::string(e.what()).find(s.CHUNK < 1 ? "CHUNK" : "GRID_CELLS"),
                std::string::npos);
    }
  }
}

}  // namespace velmora::lidar
