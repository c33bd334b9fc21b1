#include "base/remap8.hpp"

#include <gtest/gtest.h>

#include <opencv2/calib3d.hpp>
#include <opencv2/imgproc.hpp>

#include <cmath>
#include <limits>
#include <random>
#include <string>

using velmora::remap_linear;

namespace {

cv::Mat random_image(int rows, int cols, unsigned seed) {
  cv::Mat img(rows, cols, CV_8UC3);
  cv::RNG rng(seed);
  rng.fill(img, cv::RNG::UNIFORM, 0, 256);
  return img;
}

// The first pixel where a and b differ, or "" when they are equal.
std::string first_difference(const cv::Mat& a, const cv::Mat& b) {
  if (a.size() != b.size() || a.type() != b.type()) return "size or type";
  for (int r = 0; r < a.rows; ++r)
    for (int c = 0; c < a.cols * (int)a.elemSize(); ++c)
      if (a.ptr<uchar>(r)[c] != b.ptr<uchar>(r)[c])
        return "row " + std::to_string(r) + " byte " + std::to_string(c) + ": " +
               std::to_string(a.ptr<uchar>(r)[c]) + " vs " + std::to_string(b.ptr<uchar>(r)[c]);
  return "";
}

cv::Mat reference(const cv::Mat& src, const cv::Mat& m1, const cv::Mat& m2) {
  cv::Mat out;
  cv::remap(src, out, m1, m2, cv::INTER_LINEAR, cv::BORDER_CONSTANT, cv::Scalar::all(0));
  return out;
}

// Each path (portable, vector, vector on OpenCV's threads) against cv::remap, for the float
// maps and for their fixed-point conversion.
void expect_same(const cv::Mat& src, const cv::Mat& m1, const cv::Mat& m2, const std::string& what,
                 bool also_fixed = true) {
  const cv::Mat want = reference(src, m1, m2);
  for (int path = 0; path < 3; ++path) {
    cv::Mat got;
    remap_linear(src, got, m1, m2, path == 2, path > 0);
    EXPECT_EQ(first_difference(want, got), "") << what
                                               << (path == 0   ? " (plain)"
                                                   : path == 1 ? " (avx2)"
                                                               : " (avx2, threads)");
  }
  if (!also_fixed || m1.type() != CV_32FC1) return;
  cv::Mat f1, f2;
  cv::convertMaps(m1, m2, f1, f2, CV_16SC2);
  expect_same(src, f1, f2, what + " fixed", false);
}

// Positions x0 + k·dx (k = 0, 1, ...) along the rows and y0 + k·dy down the columns.
void grid_maps(int rows, int cols, float x0, float dx, float y0, float dy, cv::Mat& mx,
               cv::Mat& my) {
  mx.create(rows, cols, CV_32FC1);
  my.create(rows, cols, CV_32FC1);
  for (int r = 0; r < rows; ++r)
    for (int c = 0; c < cols; ++c) {
      mx.at<float>(r, c) = x0 + (float)c * dx;
      my.at<float>(r, c) = y0 + (float)r * dy;
    }
}

}  // namespace

// Every sub-pixel index of the 32 x 32 grid, on many random neighbourhoods: the weight table
// and the rounding of the sum.
TEST(Remap8, EverySubPixelIndexOnRandomPixels) {
  const cv::Mat src = random_image(61, 83, 7);
  std::mt19937 gen(3);
  cv::Mat mx(1024, 67, CV_32FC1), my(1024, 67, CV_32FC1);
  for (int a = 0; a < 1024; ++a)
    for (int c = 0; c < mx.cols; ++c) {
      mx.at<float>(a, c) = (float)(gen() % 80) + (float)(a % 32) / 32.0f;
      my.at<float>(a, c) = (float)(gen() % 59) + (float)(a / 32) / 32.0f;
    }
  expect_same(src, mx, my, "sub-pixel indices");
}

// x along the rows and y down the columns swept in 1/64 steps from beyond one edge to beyond
// the other: every partial neighbourhood at each edge and corner, and the ties halfway between
// grid steps.
TEST(Remap8, EdgesCornersAndTies) {
  for (const cv::Size sz : {cv::Size(1, 1), cv::Size(2, 1), cv::Size(1, 2), cv::Size(2, 2),
                            cv::Size(3, 2), cv::Size(4, 3), cv::Size(7, 5), cv::Size(33, 17)}) {
    const cv::Mat src = random_image(sz.height, sz.width, 11 + sz.width);
    cv::Mat mx, my;
    const int cols = (sz.width + 6) * 64, rows = (sz.height + 6) * 64;
    grid_maps(rows, cols, -3.0f, 1.0f / 64, -3.0f, 1.0f / 64, mx, my);
    expect_same(src, mx, my, "sweep " + std::to_string(sz.width) + "x" + std::to_string(sz.height));
  }
  // Exact ties k/32 + 1/64 of both parities and their neighbours one ulp away.
  const cv::Mat src = random_image(9, 12, 5);
  cv::Mat mx(64, 24, CV_32FC1), my(64, 24, CV_32FC1);
  for (int r = 0; r < mx.rows; ++r)
    for (int c = 0; c < mx.cols; ++c) {
      const float t = (float)(r * 24 + c) / 32.0f / 4.0f - 1.0f + 1.0f / 64;
      const int u = (r + c) % 3;
      mx.at<float>(r, c) = u == 0 ? t : u == 1 ? std::nextafter(t, 1e9f) : std::nextafter(t, -1e9f);
      my.at<float>(r, c) = std::fmod((float)c * 0.5f + 1.0f / 64, 10.0f) - 0.5f;
    }
  expect_same(src, mx, my, "ties");
}

// Values far outside and not numbers: they must give the border colour (or whatever OpenCV's
// saturation makes of them), in either coordinate, beside ordinary neighbours.
TEST(Remap8, HugeAndNonFiniteMapValues) {
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float odd[] = {nan,         -nan,        inf,          -inf,         1e30f,    -1e30f,
                       67108863.0f, 67108864.0f, -67108864.0f, -67108868.0f, 40000.0f, -40000.0f,
                       32767.0f,    32767.97f,   -32768.0f,    -32769.0f,    1023.99f, -1.0f,
                       -1.5f,       -0.99f,      -1.02f,       3.2f};
  const int n = (int)(sizeof(odd) / sizeof(odd[0]));
  const cv::Mat src = random_image(13, 21, 9);
  cv::Mat mx(n * 2, n * 3 + 5, CV_32FC1), my(n * 2, n * 3 + 5, CV_32FC1);
  std::mt19937 gen(1);
  for (int r = 0; r < mx.rows; ++r)
    for (int c = 0; c < mx.cols; ++c) {
      const float ordinary_x = (float)(gen() % 640) / 32.0f,
                  ordinary_y = (float)(gen() % 400) / 32.0f;
      const int k = (r + c) % n, j = (r * 7 + c * 3) % n;
      mx.at<float>(r, c) = (c % 3 == 1) ? ordinary_x : odd[k];
      my.at<float>(r, c) = (r % 2 == 0 && c % 3 == 2) ? ordinary_y : odd[j];
    }
  expect_same(src, mx, my, "odd values", false);
  // Raw fixed-point maps over the whole 16-bit range, sub-pixel words with high bits set.
  cv::Mat xy(40, 37, CV_16SC2), fa(40, 37, CV_16UC1);
  cv::RNG rng(4);
  for (int r = 0; r < xy.rows; ++r)
    for (int c = 0; c < xy.cols; ++c) {
      const bool near = rng.uniform(0, 3) != 0;
      xy.at<cv::Vec2s>(r, c) =
          near ? cv::Vec2s((short)rng.uniform(-3, 25), (short)rng.uniform(-3, 17))
               : cv::Vec2s((short)rng.uniform(-32768, 32768), (short)rng.uniform(-32768, 32768));
      fa.at<ushort>(r, c) = (ushort)rng.uniform(0, 65536);
    }
  expect_same(src, xy, fa, "raw fixed maps");
}

// Maps of the kinds the renderer uses: a lens dewarp from OpenCV's own map builder (fixed and
// float) and a perspective view reaching past the photograph on every side.
TEST(Remap8, RealLookingMaps) {
  const cv::Mat src = random_image(301, 403, 21);
  const cv::Matx33d K(390.0, 0, 201.3, 0, 390.0, 150.7, 0, 0, 1);
  const cv::Vec<double, 5> dist(-0.21, 0.07, 0.001, -0.0005, 0.0);
  for (int type : {CV_16SC2, CV_32FC1}) {
    cv::Mat m1, m2;
    cv::initUndistortRectifyMap(K, dist, cv::noArray(), K, src.size(), type, m1, m2);
    expect_same(src, m1, m2, type == CV_16SC2 ? "dewarp fixed" : "dewarp float");
  }
  cv::Mat mx(257, 331, CV_32FC1), my(257, 331, CV_32FC1);
  for (int r = 0; r < mx.rows; ++r)
    for (int c = 0; c < mx.cols; ++c) {
      const double w = 1.0 + 0.0009 * c - 0.0004 * r;
      mx.at<float>(r, c) = (float)((1.31 * c + 0.27 * r - 40.0) / w) - 0.5f;
      my.at<float>(r, c) = (float)((-0.22 * c + 1.17 * r - 25.0) / w) - 0.5f;
    }
  expect_same(src, mx, my, "perspective");
}

// Outputs that are windows of a larger image are written in place and nowhere else; sources
// that are windows are read through their own row step.
TEST(Remap8, WindowsOfLargerImages) {
  const cv::Mat big = random_image(90, 120, 31);
  const cv::Mat src = big(cv::Rect(7, 5, 61, 47));
  cv::Mat mx, my;
  grid_maps(70, 700, -4.3f, 0.095f, -3.1f, 0.81f, mx, my);
  for (const cv::Rect win :
       {cv::Rect(3, 2, 17, 11), cv::Rect(0, 0, 700, 70), cv::Rect(691, 60, 9, 10),
        cv::Rect(1, 9, 1, 1), cv::Rect(40, 0, 31, 70), cv::Rect(21, 3, 661, 50),
        cv::Rect(0, 1, 600, 40)}) {
    const cv::Mat want = reference(src, mx(win), my(win));
    for (bool avx2 : {false, true}) {
      cv::Mat canvas(70, 700, CV_8UC3, cv::Scalar(171, 171, 171));
      cv::Mat sub = canvas(win);
      const uchar* before = sub.data;
      remap_linear(src, sub, mx(win), my(win), false, avx2);
      EXPECT_EQ(sub.data, before);
      EXPECT_EQ(first_difference(want, canvas(win)), "");
      cv::Mat outside = canvas.clone();
      outside(win).setTo(cv::Scalar(171, 171, 171));
      EXPECT_EQ(cv::countNonZero(outside.reshape(1) != 171), 0) << "written outside the window";
    }
  }
}

// What the fast path does not take is cv::remap's, errors included.
TEST(Remap8, OtherCasesAreOpenCvs) {
  cv::Mat mx, my;
  grid_maps(20, 30, -1.3f, 0.9f, -2.1f, 0.7f, mx, my);
  const cv::Mat gray = random_image(25, 31, 2).reshape(1, 25).colRange(0, 31).clone();
  cv::Mat got;
  remap_linear(gray, got, mx, my);
  EXPECT_EQ(first_difference(reference(gray, mx, my), got), "");
  cv::Mat both;
  cv::merge(std::vector<cv::Mat>{mx, my}, both);
  const cv::Mat src = random_image(25, 31, 3);
  remap_linear(src, got, both, cv::Mat());
  EXPECT_EQ(first_difference(reference(src, both, cv::Mat()), got), "");
  EXPECT_THROW(remap_linear(cv::Mat(), got, mx, my), cv::Exception);
  EXPECT_THROW(remap_linear(src, got, mx, my.colRange(0, 10)), cv::Exception);
}
