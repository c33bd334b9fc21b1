#pragma once
// Bilinear resampling of 8-bit colour photographs through a map, with a constant black border:
// the same bits as cv::remap(src, dst, map1, map2, INTER_LINEAR, BORDER_CONSTANT, 0), faster.
//
// The arithmetic is OpenCV's: each map position p is taken as round(32 p) (to nearest, ties to
// even; not-a-number and values beyond the 32-bit range as INT_MIN), its integer part
// (saturated to 16 bits) and its 1/32 sub-pixel index pick the 2 x 2 source pixels and their
// 15-bit weights, samples outside the source count as 0, and the sum is rounded and shifted.
#include <opencv2/core.hpp>

namespace velmora {

// dst = cv::remap(src, map1, map2, INTER_LINEAR, BORDER_CONSTANT, 0). Handled here for a CV_8UC3
// src with CV_32FC1 maps (x, y) or with CV_16SC2 + CV_16UC1 maps (cv::convertMaps,
// cv::initUndistortRectifyMap); anything else is passed on to cv::remap, as is everything on a
// processor without AVX2 (OpenCV's loop is the faster one there). dst is created with the
// maps' size (a dst of that size and type, e.g. a window of a larger image, is written in
// place). threads: the rows are shared out over OpenCV's threads in stripes as cv::remap does
// (for a caller that is alone, e.g. decoding); else everything runs on the calling thread.
// avx2 = false takes the portable loop instead (tests, benches).
void remap_linear(const cv::Mat& src, cv::Mat& dst, const cv::Mat& map1, const cv::Mat& map2,
                  bool threads = false, bool avx2 = true);

bool remap_use_avx2();

}  // namespace velmora
