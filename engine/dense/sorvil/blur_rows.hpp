#pragma once
// cv::GaussianBlur(src, dst, Size(0, 0), s, s) of a single-channel float image, to the bit,
// computed with several pixel groups in flight (OpenCV's filter runs one multiply-add chain
// at a time), and only for the output rows asked for.
#include <opencv2/core.hpp>

#include <cstdint>
#include <vector>

namespace velmora::sorvil::rows {

// The blur of `src` (CV_32F, one channel, continuous) with sigma `s` in both directions and
// reflect-101 borders, as cv::GaussianBlur gives it. `need`: one flag an output row (empty:
// all rows); rows not asked for are left at zero. Where the fast form cannot be shown to
// give OpenCV's bits on this build (no AVX2 and FMA, a small kernel, a check at first use
// for this kernel failing), the result is cv::GaussianBlur's own, whole.
cv::Mat gaussian_blur(const cv::Mat& src, double s, const std::vector<std::uint8_t>& need = {});

// cv::GaussianBlur itself (the reference the fast form is held to).
cv::Mat gaussian_blur_cv(const cv::Mat& src, double s);

// Whether the fast form serves kernel sigma `s` on this build (the check at first use).
bool fast_blur_serves(double s);

}  // namespace velmora::sorvil::rows
