/*
 * Checks the height range of grids with gaps and the preparation that precedes the texture
 * sampling. The photograph paths need not exist, because both calls must throw before an image is
 * decoded.
 */
#include "photo/lumarch/repair/texture.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "base/errors.hpp"

namespace velmora::lumarch {
namespace {

TEST(TextureMap, FiniteRangeSkipsNaN) {
  struct Case {
    std::vector<float> z;
    double lo, hi;  // NaN: none
  };
  const std::vector<Case> cases = {
      {{3.f, NAN, -1.5f, 7.25f}, -1.5, 7.25},
      {{NAN, 2.f, NAN, NAN}, 2.0, 2.0},
      {{NAN, NAN, NAN, NAN}, NAN, NAN},
  };
  for (const Case& c : cases) {
    // Copies the four values into a grid of 2 x 2 cells, so the scan also has to cross rows.
    const cv::Mat Z = cv::Mat(c.z, true).reshape(1, 2);
    const auto [lo, hi] = finite_range(Z);
    if (std::isnan(c.lo)) {
      EXPECT_TRUE(std::isnan(lo) && std::isnan(hi));
    } else {
      EXPECT_EQ(lo, c.lo);
      EXPECT_EQ(hi, c.hi);
    }
  }
  const auto [lo, hi] = finite_range(cv::Mat(0, 0, CV_32F));
  EXPECT_TRUE(std::isnan(lo) && std::isnan(hi));
}

TEST(TextureMap, ViewBoxesAskedOverTheSurfaceAndCoveringEveryCamera) {
  scene::Cameras cs(2);
  cs[0].C = {0, 0, 110};
  cs[1].C = {10, 0, 60};
  // With 600 x 800 images the diagonal is 1000 pixels, equal to f, so each radius is half the
  // height above ground: 54.5 and 29.5.
  for (auto& c : cs) c.f = 1000;
  const std::vector<std::array<double, 2>> wh = {{600, 800}, {600, 800}};
  // The 1st percentile of 0..100 is 1: the first camera is 109 m above it.
  std::vector<double> pz;
  for (int i = 0; i <= 100; ++i) pz.push_back(i);
  Dsm d;
  d.res = 1;
  d.Z = (cv::Mat_<float>(2, 2) << 4.f, NAN, -2.f, 9.f);
  d.support = cv::Mat(2, 2, CV_8U, cv::Scalar(1));
  std::vector<double> radius;
  double zlo = 0, zhi = 0;
  // Records what it was asked for and returns one box for two cameras. The error comes after this
  // call, so the recorded radii and height range can be checked below.
  auto one_box = [&](const std::vector<double>& r, double lo, double hi) {
    radius = r;
    zlo = lo;
    zhi = hi;
    return std::vector<std::array<double, 4>>{{0, 1, 0, 1}};
  };
  EXPECT_THROW(record_texture_map(cs, {"a.jpg", "b.jpg"}, wh, pz, d, one_box), ValueError);
  ASSERT_EQ(radius.size(), 2u);
  EXPECT_DOUBLE_EQ(radius[0], 0.5 * 1000.0 * 109.0 / 1000.0);
  EXPECT_DOUBLE_EQ(radius[1], 0.5 * 1000.0 * 59.0 / 1000.0);
  EXPECT_EQ(zlo, -2.0);
  EXPECT_EQ(zhi, 9.0);
  // A box for each camera but a size short.
  auto two_boxes = [](const std::vector<double>&, double, double) {
    return std::vector<std::array<double, 4>>(2, {0, 1, 0, 1});
  };
  // Two boxes but one image size: this must fail before the radii are computed, since they read a
  // size per camera.
  EXPECT_THROW(record_texture_map(cs, {"a.jpg", "b.jpg"}, {wh[0]}, pz, d, two_boxes), ValueError);
}

}  // namespace
}  // namespace velmora::lumarch
