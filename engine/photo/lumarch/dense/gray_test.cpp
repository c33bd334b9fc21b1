#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "base/errors.hpp"
#include "photo/lumarch/dense/gray.hpp"

namespace velmora::lumarch {
namespace {

// The normalisation written out with whole-image OpenCV operations.
cv::Mat reference(const cv::Mat& a) {
  cv::Mat mu, d, var;
  cv::GaussianBlur(a, mu, cv::Size(0, 0), 3.0, 3.0);
  cv::subtract(a, mu, d);
  cv::Mat d2 = d.mul(d);
  cv::GaussianBlur(d2, var, cv::Size(0, 0), 3.0, 3.0);
  cv::Mat g(a.size(), CV_32F);
  for (int r = 0; r < a.rows; ++r)
    for (int c = 0; c < a.cols; ++c)
      g.at<float>(r, c) =
          d.at<float>(r, c) / (std::sqrt(std::max(0.0f, var.at<float>(r, c))) + 4.0f);
  return g;
}

bool same_bits(const cv::Mat& x, const cv::Mat& y) {
  if (x.size() != y.size() || x.type() != y.type()) return false;
  for (int r = 0; r < x.rows; ++r)
    if (std::memcmp(x.ptr(r), y.ptr(r), x.cols * x.elemSize()) != 0) return false;
  return true;
}

TEST(NormaliseGray, BitIdenticalToWholeImageFormulaWithKeptScratch) {
  // Widths off the vector lanes, and one scratch set carried across sizes (larger, then
  // smaller, then a strip narrower than the kernel).
  GrayScratch w;
  cv::RNG rng(7);
  for (cv::Size s : {cv::Size(97, 61), cv::Size(33, 130), cv::Size(7, 5), cv::Size(64, 48)}) {
    cv::Mat u8(s, CV_8U);
    rng.fill(u8, cv::RNG::UNIFORM, 0, 256);
    cv::Mat a;
    u8.convertTo(a, CV_32F);
    const cv::Mat ref = reference(a);
    EXPECT_TRUE(same_bits(normalise_gray(a, w), ref)) << s;
    EXPECT_TRUE(same_bits(normalise_gray(a), ref)) << s;
  }
}

TEST(CentralMean, EightBitAndFloatAgreeOnTruncatedBounds) {
  cv::Mat u8(11, 13, CV_8U);
  cv::RNG(3).fill(u8, cv::RNG::UNIFORM, 0, 256);
  cv::Mat f;
  u8.convertTo(f, CV_32F);
  // Rows 2..7, columns 2..9 (0.2 and 0.8 of 11 and 13, truncated).
  double s = 0;
  for (int r = 2; r < 8; ++r)
    for (int c = 2; c < 10; ++c) s += u8.at<uint8_t>(r, c);
  EXPECT_EQ(central_mean(u8), s / 48.0);
  EXPECT_EQ(central_mean(f), s / 48.0);
  // One row: 0.8 truncates to 0, no rows.
  EXPECT_TRUE(std::isnan(central_mean(cv::Mat(1, 4, CV_8U, cv::Scalar(1)))));
}

TEST(PrepareGray, RecordCheckedBeforeTheGroundIsAsked) {
  // Photographs the decoder cannot read: nothing prepared, means 0, metadata still read.
  struct Host final : GrayHost {
    int metas = 0;
    bool has_dewarp(size_t) override { return ++metas < 0; }
    std::pair<cv::Mat, cv::Mat> dewarp_maps(size_t, int, int) override { return {}; }
    cv::Mat radial(size_t, const cv::Mat& img) override { return img; }
    double full_width(size_t) override { return 4000; }
  } host;
  int asked = 0;
  auto ground = [&] {
    ++asked;
    return 0.0;
  };
  const std::vector<std::string> paths = {"/nonexistent/a.jpg", "/nonexistent/b.jpg"};
  const std::vector<double> C = {0, 0, 100, 5, 0, 100}, f = {3000, 3000};
  // C one height short, f one length short
  for (auto [c, fl] : {std::pair{std::span(C).first(5), std::span(f)},
                       std::pair{std::span(C), std::span(f).first(1)}}) {
    EXPECT_THROW(prepare_gray(paths, c, fl, ground, 0.1, host), ValueError);
    EXPECT_EQ(asked, 0);
    EXPECT_EQ(host.metas, 0);
  }
  const GraySet gs = prepare_gray(paths, C, f, ground, 0.1, host);
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(host.metas, 2);
  ASSERT_EQ(gs.gray.size(), 2u);
  EXPECT_FALSE(gs.gray[0] || gs.gray[1]);
  EXPECT_EQ(gs.means, (std::vector<double>{0.0, 0.0}));
}

}  // namespace
}  // namespace velmora::lumarch
