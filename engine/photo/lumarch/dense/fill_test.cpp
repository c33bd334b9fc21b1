/*
 * Checks on a fixed random grid that an empty mode string takes the fill mode from the settings
 * and that a given mode overrides it.
 */
#include <gtest/gtest.h>

#include <opencv2/core.hpp>

#include "photo/lumarch/dense/fill.hpp"

namespace velmora::lumarch {
namespace {

TEST(FillUnconfident, NoModeFollowsTheModuleSetting) {
  cv::Mat Z(40, 40, CV_32F), conf(40, 40, CV_8U);
  cv::RNG(5).fill(Z, cv::RNG::UNIFORM, 0.0f, 10.0f);
  // The upper bound is exclusive, so conf gets a mix of 0 and 1.
  cv::RNG(6).fill(conf, cv::RNG::UNIFORM, 0, 2);
  auto same = [](const cv::Mat& a, const cv::Mat& b) { return cv::norm(a, b, cv::NORM_INF) == 0; };
  Settings s;
  // "idw" matches no name in the fill code and so takes its inverse distance branch.
  for (const char* mode : {"gauss", "median", "idw"}) {
    s.DSM_FILL = mode;
    EXPECT_TRUE(same(fill_unconfident(Z, conf, 0.5, "", s),
                     fill_unconfident(Z, conf, 0.5, mode, s.FILL_MAX_M)))
        << mode;
  }
  // a mode given wins over the setting, and the modes differ on this grid
  s.DSM_FILL = "median";
  EXPECT_TRUE(same(fill_unconfident(Z, conf, 0.5, "idw", s),
                   fill_unconfident(Z, conf, 0.5, "idw", s.FILL_MAX_M)));
  EXPECT_FALSE(same(fill_unconfident(Z, conf, 0.5, "idw", s),
                    fill_unconfident(Z, conf, 0.5, "median", s.FILL_MAX_M)));
}

}  // namespace
}  // namespace velmora::lumarch
