// Cell size, disc kernels, gap filling and the median window.
#include "dense/valtor/grid.hpp"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>

#include "base/stats.hpp"

namespace velmora::valtor {

// The largest of four lower bounds wins: the fixed minimum, the depth resolution, the cell budget
// and the side limit. Rounding goes upwards, 0.42 to 0.45, so it cannot break the budget again.
double cell_size(double ex, double ey, double depth_res_m, const Settings& s) {
  double res = std::max(s.CELL_MIN_M, s.CELL_PER_DEPTH * depth_res_m);
  const double b1 = std::sqrt(std::max(ex, 1.0) * std::max(ey, 1.0) / s.MAX_CELLS);
  const double b2 = std::max(ex, ey) / (double)s.MAX_SIDE;
  res = std::max({res, b1, b2});
  return std::ceil(res * 20.0) / 20.0;
}

cv::Mat disc_kernel(long long R) {
  const int n = (int)(2 * R + 1);
  cv::Mat k(n, n, CV_32F);
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j) {
      const float dy = (float)(i - R), dx = (float)(j - R);
      const float d = std::hypot(dx, dy);
      const float m = std::max(d, 0.5f);
      k.at<float>(i, j) = d <= (float)R ? 1.0f / (m * m) : 0.0f;
    }
  return k;
}

cv::Mat gapfill(const cv::Mat& Z, const std::vector<long long>& steps) {
  cv::Mat out = Z.clone();
  const size_t n = out.total();
  float* zp = out.ptr<float>(0);
  size_t known = 0;
  std::vector<float> notnan;
  for (size_t i = 0; i < n; ++i) {
    if (std::isfinite(zp[i])) ++known;
    if (!std::isnan(zp[i])) notnan.push_back(zp[i]);
  }
  // Nothing to fill, or nothing to fill from.
  if (known == n || known == 0) return out;
  // Heights are filtered relative to the median, which keeps the single-precision sums small and
  // accurate.
  const double z0 = (double)median(std::span<const float>(notnan));
  cv::Mat valid(out.size(), CV_32F), zz(out.size(), CV_32F);
  for (size_t i = 0; i < n; ++i) {
    const bool k = std::isfinite(zp[i]);
    valid.ptr<float>(0)[i] = k ? 1.0f : 0.0f;
    zz.ptr<float>(0)[i] = k ? zp[i] - (float)z0 : 0.0f;
  }
  // valid and zz are not updated between steps, so each radius averages original heights only and
  // never values filled earlier.
  for (long long R : steps) {
    const cv::Mat k = disc_kernel(R);
    cv::Mat num, den;
    cv::filter2D(zz, num, CV_32F, k, cv::Point(-1, -1), 0, cv::BORDER_CONSTANT);
    cv::filter2D(valid, den, CV_32F, k, cv::Point(-1, -1), 0, cv::BORDER_CONSTANT);
    bool all = true;
    for (size_t i = 0; i < n; ++i) {
      if (std::isfinite(zp[i])) continue;
      const float d = den.ptr<float>(0)[i];
      // A cell whose disc reaches no known height has almost no weight and is left for the next
      // radius.
      if (d > 1e-06f) zp[i] = (float)z0 + num.ptr<float>(0)[i] / d;
      all = all && std::isfinite(zp[i]);
    }
    if (all) break;
  }
  return out;
}

int median_size(double res, const Settings& s) {
  long long k = (long long)round_half_even(s.MEDIAN_M / res);
  // Makes the window odd: 2 becomes 3 and 4 becomes 5, while 0 and 1 give 1, meaning no filtering.
  k |= 1;
  return k < 3 ? 1 : (int)std::min(k, 5LL);
}

}  // namespace velmora::valtor
