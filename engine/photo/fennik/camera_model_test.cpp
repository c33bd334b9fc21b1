// Keypoint undistortion of one matrix and of a whole feature list.
#include <gtest/gtest.h>

#include <vector>

#include "base/errors.hpp"
#include "photo/fennik/camera_model.hpp"

using namespace velmora;
using namespace velmora::fennik;

namespace {

Eigen::Matrix3d K_of(double f) {
  Eigen::Matrix3d K;
  K << f, 0, 2000, 0, f, 1500, 0, 0, 1;
  return K;
}

// The first row is the principal point of K_of and the others lie on opposite sides of it. All
// values are whole numbers that fit in 16 bits, so each depth used here holds the same
// coordinates.
cv::Mat keypoints(int depth) {
  cv::Mat m = (cv::Mat_<double>(3, 2) << 2000, 1500, 100, 200, 3900, 2900);
  m.convertTo(m, depth);
  return m;
}

}  // namespace

TEST(UndistortKeypoints, KeepsFloat64ElseFloat32AndMatchesThePointFunction) {
  const Eigen::Matrix3d K = K_of(3000);
  const std::vector<double> k{0.05, -0.01, 1e-3, -1e-3};
  const cv::Mat d = keypoints(CV_64F);
  Eigen::Map<const Points2d> dm(d.ptr<double>(), 3, 2);
  const Points2d want = undistort_pts(dm, K, 3000, k);
  struct Case {
    int in, out;
    double tol;
  };
  // Float64 must match exactly because it runs the same double code. Floats near 3900 are about
  // 0.00024 apart, so 1e-3 leaves room for rounding. The 16-bit case covers conversion to float32.
  for (const Case& c : {Case{CV_64F, CV_64F, 0.0}, Case{CV_32F, CV_32F, 1e-3},
                        Case{CV_16S, CV_32F, 1e-3}}) {
    const cv::Mat in = keypoints(c.in);
    const cv::Mat got = undistort_keypoints(in, K, 3000, k);
    ASSERT_EQ(got.type(), c.out);
    ASSERT_EQ(got.rows, 3);
    for (int r = 0; r < 3; ++r)
      for (int j = 0; j < 2; ++j) {
        const double v = c.out == CV_64F ? got.at<double>(r, j) : got.at<float>(r, j);
        EXPECT_NEAR(v, want(r, j), c.tol) << r << "," << j;
      }
    EXPECT_NE(got.data, in.data);  // a new matrix, the input untouched
  }
  // Its normalised coordinates are zero, so every distortion term vanishes on each pass.
  EXPECT_NEAR(want(0, 0), 2000, 1e-9);  // the principal point stays
  // Shows that the coefficients really move an outer point; otherwise the comparisons above could
  // pass with no undistortion at all.
  EXPECT_GT(std::abs(want(2, 0) - 3900), 1.0);

  // A view with a row stride (two columns of a wider matrix) and no rows at all.
  cv::Mat wide(3, 4, CV_64F, cv::Scalar(0));
  // Each row of the view holds two doubles but starts four doubles after the previous one.
  d.copyTo(wide.colRange(1, 3));
  ASSERT_FALSE(wide.colRange(1, 3).isContinuous());
  const cv::Mat strided = undistort_keypoints(wide.colRange(1, 3), K, 3000, k);
  // The last element is the furthest off if the stride is ignored, so it is the one compared.
  EXPECT_EQ(strided.at<double>(2, 1), want(2, 1));
  const cv::Mat none = undistort_keypoints(cv::Mat(0, 2, CV_32F), K, 3000, k);
  EXPECT_EQ(none.rows, 0);
  EXPECT_EQ(none.type(), CV_32F);
}

TEST(UndistortedFeats, EachCamerasScaledFocalAbsentEntriesAndSharedDescriptors) {
  // Camera 1 gets no K because its entry stays absent. The other two differ in focal length, so
  // using one camera's K for both would show.
  std::vector<scene::Camera> cams(3);
  cams[0].K = K_of(3000);
  cams[2].K = K_of(2500);
  std::vector<ImageFeatures> feats(3);
  for (size_t i : {0u, 2u}) {
    feats[i].present = true;
    feats[i].pts = keypoints(i == 0 ? CV_32F : CV_64F);
    feats[i].des = cv::Mat(3, 128, CV_32F, cv::Scalar(1));
  }
  const std::vector<double> k{0.05, 0.0};
  const std::vector<ImageFeatures> out = undistorted_feats(feats, cams, 0.02, k);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_FALSE(out[1].present);
  EXPECT_TRUE(out[1].pts.empty());
  for (size_t i : {0u, 2u}) {
    EXPECT_TRUE(out[i].present);
    // Equal data pointers prove that the descriptor buffer is shared.
    EXPECT_EQ(out[i].des.data, feats[i].des.data);
    const cv::Mat want =
        undistort_keypoints(feats[i].pts, cams[i].K, cams[i].K(0, 0) * 1.02, k);
    ASSERT_EQ(out[i].pts.type(), want.type());
    // Demands exact equality, at focal lengths of 3060 and 2550.
    EXPECT_EQ(cv::norm(out[i].pts, want, cv::NORM_INF), 0.0);
  }
  EXPECT_THROW(undistorted_feats(feats, std::vector<scene::Camera>(2), 0.0, k), ValueError);
}
