#include "photo/cressin/cut.hpp"

#include <gtest/gtest.h>

using namespace velmora;
using namespace velmora::cressin;

TEST(CressinCut, StripMatrixOfAGridOverItsOwnOrthophoto) {
  // Blocks of 0.5 m (0.1 m pixels, k = 5) on the orthophoto's own corner; strip at row 512.
  MaskGrid g{0.1, 5, 500000.0, 2000000.0};
  raster::Affine file = raster::Affine::from_origin(500000.0, 2000000.0, 0.1, 0.1);
  cv::Mat Mx = strip_matrix(g.transform().inverse() * file, 512);
  ASSERT_EQ(Mx.type(), CV_32F);
  EXPECT_FLOAT_EQ(Mx.at<float>(0, 0), 0.2f);
  EXPECT_FLOAT_EQ(Mx.at<float>(0, 1), 0.0f);
  EXPECT_NEAR(Mx.at<float>(0, 2), -0.4f, 1e-6);
  EXPECT_FLOAT_EQ(Mx.at<float>(1, 0), 0.0f);
  EXPECT_FLOAT_EQ(Mx.at<float>(1, 1), 0.2f);
  EXPECT_NEAR(Mx.at<float>(1, 2), 102.0f, 1e-5);
}
