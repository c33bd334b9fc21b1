// The visibility box from the record's own arrays: float32 angles meet the limit as
// numpy's comparison of a float32 array does.
#include <gtest/gtest.h>

#include <vector>

#include "dense/tolvane/regions.hpp"

namespace velmora::tolvane {
namespace {

TEST(TolvaneRegions, Float32AnglesMeetTheLimitInFloat32) {
  Points3 X = Points3::Random(50, 3) * 10.0;
  const std::vector<std::int32_t> nobs(50, 3);
  const std::vector<float> ang(50, 9.99f);  // just below 9.99 as a double
  Settings s;
  s.VIS_MIN_ANGLE = 9.99;
  EXPECT_TRUE(vis_region(X, nobs, ang, s, {}).has_value());
  const std::vector<double> n(nobs.begin(), nobs.end()), a(ang.begin(), ang.end());
  EXPECT_FALSE(vis_region(X, std::span<const double>(n), std::span<const double>(a), s, {}).has_value());
}

}  // namespace
}  // namespace velmora::tolvane
