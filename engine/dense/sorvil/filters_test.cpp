// The camera of a reduced view.
#include "dense/sorvil/filters.hpp"

#include <gtest/gtest.h>

#include "base/errors.hpp"

namespace velmora::sorvil {
namespace {

TEST(SorvilViewReduction, SizesFloorDivideAndThePrincipalPointFollowsPixelCentres) {
  const ReducedCamera c = ViewReduction(2).camera(641, 480, 1000.0, 900.0, 320.0, 239.5);
  EXPECT_EQ(c.w, 320);
  EXPECT_EQ(c.h, 240);
  EXPECT_DOUBLE_EQ(c.fx, 500.0);
  EXPECT_DOUBLE_EQ(c.fy, 450.0);
  EXPECT_DOUBLE_EQ(c.cx, 159.75);
  EXPECT_DOUBLE_EQ(c.cy, 119.5);
  // Python's floor division for negative factors and sizes.
  const struct {
    long long n, f, q;
  } cases[] = {{7, -2, -4}, {-7, 2, -4}, {-7, -2, 3}, {6, -3, -2}, {0, 5, 0}};
  for (const auto& k : cases) EXPECT_EQ(ViewReduction(k.f).size(k.n), k.q) << k.n << " // " << k.f;
  EXPECT_THROW(ViewReduction(0), ValueError);
}

}  // namespace
}  // namespace velmora::sorvil
