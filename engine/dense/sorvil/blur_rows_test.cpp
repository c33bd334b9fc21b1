// The hole filling's blur against cv::GaussianBlur, bit for bit.
#include "dense/sorvil/blur_rows.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <random>

namespace velmora::sorvil::rows {
namespace {

cv::Mat test_image(int h, int w, unsigned seed) {
  cv::Mat m(h, w, CV_32F);
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(-2.0f, 3.0f);
  // Runs of zeros (untrusted samples) among values of both signs and a wide range.
  for (int i = 0; i < h; ++i)
    for (int j = 0; j < w; ++j) m.at<float>(i, j) = (i / 3 + j / 11) % 3 == 0 ? 0.0f : u(rng) * (float)(1 + (i + j) % 50);
  return m;
}

bool same_bits(const cv::Mat& a, const cv::Mat& b, int row) {
  return std::memcmp(a.ptr(row), b.ptr(row), (size_t)a.cols * sizeof(float)) == 0;
}

TEST(SorvilBlurRows, GivesOpenCvsBitsOnTheRowsAsked) {
#if defined(__x86_64__) || defined(__i386__)
  const bool fast = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
#else
  const bool fast = false;
#endif
  struct Case {
    int h, w;
    double s;
  };
  // The hole filling's half grid and sigmas; widths ending in groups of four and single
  // pixels after the vector parts; images narrower and shorter than the kernel's reach
  // (reflected more than once); a kernel small enough for OpenCV's own small filters.
  const Case cases[] = {{456, 684, 1.5}, {456, 684, 5.0}, {456, 684, 15.0}, {37, 55, 5.0}, {61, 131, 2.7},
                        {20, 30, 15.0},  {9, 7, 5.0},     {3, 2, 1.5},      {40, 50, 0.5}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.h << " x " << c.w << ", sigma " << c.s);
    const cv::Mat img = test_image(c.h, c.w, (unsigned)(c.h * 1000 + c.w));
    const cv::Mat want = gaussian_blur_cv(img, c.s);
    if (fast && c.s >= 1.0) EXPECT_TRUE(fast_blur_serves(c.s));  // else every call is OpenCV's own
    const cv::Mat all = gaussian_blur(img, c.s);
    for (int i = 0; i < c.h; ++i) ASSERT_TRUE(same_bits(all, want, i)) << "row " << i;
    // Every third row and the last one asked: those rows are OpenCV's, the rest zero.
    std::vector<std::uint8_t> need((size_t)c.h, 0);
    for (int i = 0; i < c.h; i += 3) need[(size_t)i] = 1;
    need.back() = 1;
    const cv::Mat some = gaussian_blur(img, c.s, need);
    for (int i = 0; i < c.h; ++i) {
      if (need[(size_t)i])
        ASSERT_TRUE(same_bits(some, want, i)) << "row " << i;
      else if (fast_blur_serves(c.s))
        ASSERT_EQ(cv::countNonZero(some.row(i)), 0) << "row " << i;
    }
  }
}

}  // namespace
}  // namespace velmora::sorvil::rows
