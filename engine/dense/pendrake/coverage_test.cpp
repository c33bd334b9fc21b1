// The view count of points: in front of the camera by more than 1 m and inside the frame
// less its margin, and the least number of images a covered point needs.
#include "dense/pendrake/coverage.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/errors.hpp"

namespace velmora::pendrake {
namespace {

// 100 m above (x, y) looking down, 100 x 100 pixels of 1 m on the ground.
Cam nadir(double x, double y) {
  Cam c;
  c.fx = c.fy = 100;
  c.cx = c.cy = 50;
  c.w = c.h = 100;
  c.Rcw << 1, 0, 0, 0, -1, 0, 0, 0, -1;
  c.C = Eigen::Vector3d(x, y, 100);
  return c;
}

TEST(PendrakeCoverage, PointsSeenByEnoughImages) {
  const std::vector<Cam> cams = {nadir(0, 0), nadir(30, 0)};
  // Under both, under the first only, off both frames, above both cameras.
  const std::vector<double> X = {15, -40, 500, 15}, Y = {0, 0, 0, 0}, Z = {0, 0, 0, 150};
  EXPECT_EQ(covered(cams, 2, X, Y, Z), (std::vector<std::uint8_t>{1, 0, 0, 0}));
  EXPECT_EQ(covered(cams, 1, X, Y, Z), (std::vector<std::uint8_t>{1, 1, 0, 0}));
  EXPECT_EQ(covered(cams, 0, X, Y, Z), (std::vector<std::uint8_t>{1, 1, 1, 1}));
  EXPECT_EQ(covered({}, 1, X, Y, Z), (std::vector<std::uint8_t>{0, 0, 0, 0}));
  for (const auto& [x, y] : {std::pair{X, std::vector<double>{0, 0, 0}}, std::pair{std::vector<double>{1}, Y}}) {
    try {
      covered(cams, 1, x, y, Z);
      ADD_FAILURE();
    } catch (const ValueError& e) {
      EXPECT_EQ(std::string(e.what()), "X, Y and Z must have the same number of elements");
    }
  }
}

}  // namespace
}  // namespace velmora::pendrake
