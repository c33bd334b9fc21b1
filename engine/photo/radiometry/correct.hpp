#pragma once
// The colour correction of one photograph's block: gamma, channel gains, the shared
// vignetting divisor and the brightness tilt plane, all in float32.
#include <array>
#include <cstddef>
#include <optional>

#include <opencv2/core.hpp>

#include "photo/radiometry/settings.hpp"

namespace velmora::radiometry {

// V = exp(a·rr + b·rr²) clipped to `lim`, computed in the element type of rr.
void vig_factor(const float* rr, float* out, size_t n, double a, double b,
                const std::vector<double>& lim);
void vig_factor(const double* rr, double* out, size_t n, double a, double b,
                const std::vector<double>& lim);

// One photograph's share of a solution, as `apply` takes it.
struct Correction {
  std::array<double, 3> gain{1.0, 1.0, 1.0};
  bool vignette = false;  // a or b non-zero
  double a = 0.0, b = 0.0;
  std::optional<std::array<double, 2>> plane;
  std::optional<double> gamma;
};

// img CV_32FC3; rr CV_32FC1 or CV_32FC3 (rr, x, y) of img's size. Returns a new CV_32FC3,
// unclipped. ValueError when rr's size differs from img's.
cv::Mat apply(const cv::Mat& img, const cv::Mat& rr, const Correction& c, const Settings& s);
// `apply` into `out`, reused when it is a CV_32FC3 of img's size; out must not share img's
// or rr's data. img may also be CV_8UC3: the same values as for its float32 copy.
void apply_into(const cv::Mat& img, const cv::Mat& rr, const Correction& c, const Settings& s,
                cv::Mat& out);
// `apply_into` of a CV_8UC3 block where only the pixels in `box` are wanted exactly and the
// rest only for being finite or not (they are weighed by 0): the pixels in `box` get the
// bits `apply_into` gives them; the others 0 where their inputs show that its result is
// finite there. When that cannot be shown for some pixel, the whole block is corrected as
// `apply_into` corrects it. True when every pixel outside `box` is finite.
// With `dirty`, out is taken to be 0 outside `box` in the rows outside `*dirty` (as the last
// call on the same buffer left it; a new buffer counts as dirty everywhere), and `*dirty`
// is set to the rows this call leaves with other values outside the box.
bool apply_into_box(const cv::Mat& img, const cv::Mat& rr, const Correction& c,
                    const Settings& s, const cv::Rect& box, cv::Mat& out,
                    cv::Range* dirty = nullptr);

// The valid pixels within half the corner radius, or nothing when fewer than
// max(frac_min·|ok|, 16) qualify (the caller then uses `ok` itself). ok CV_8UC1.
std::optional<cv::Mat> center_mask(const cv::Mat& ok, const cv::Mat& rr, double frac_min);

}  // namespace velmora::radiometry
