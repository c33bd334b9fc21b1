// Soft blending weights: each layer's label indicator over its padded box, Gaussian-blurred.
#include <algorithm>
#include <cmath>

#include <opencv2/imgproc.hpp>

#include "photo/seams/seams.hpp"

namespace velmora::seams {

std::vector<WeightWindow> label_weights(const cv::Mat& lab, const std::vector<Box>& boxes,
                                        double sigma) {
  const long long pad = (long long)std::ceil(3.0 * sigma) + 1;
  const long long H = lab.rows, W = lab.cols;
  std::vector<WeightWindow> out;
  out.reserve(boxes.size());
  for (size_t i = 0; i < boxes.size(); ++i) {
    const Box& b = boxes[i];
    WeightWindow win;
    win.r0 = std::max<long long>(b.r0 - pad, 0);
    win.c0 = std::max<long long>(b.c0 - pad, 0);
    const long long r1 = std::min(b.r0 + b.h + pad, H), c1 = std::min(b.c0 + b.wd + pad, W);
    // a window off the grid is empty, as a slice past the end would be
    const long long rows = std::max<long long>(0, r1 - std::min(win.r0, H));
    const long long cols = std::max<long long>(0, c1 - std::min(win.c0, W));
    win.weights = cv::Mat::zeros((int)rows, (int)cols, CV_32F);
    for (long long y = 0; y < rows; ++y) {
      const int32_t* l = lab.ptr<int32_t>((int)(win.r0 + y));
      float* w = win.weights.ptr<float>((int)y);
      for (long long x = 0; x < cols; ++x)
        if (l[win.c0 + x] == (int32_t)i) w[x] = 1.0f;
    }
    if (sigma > 0 && rows > 0 && cols > 0) {
      cv::Mat blurred;
      cv::GaussianBlur(win.weights, blurred, cv::Size(0, 0), sigma, sigma);
      win.weights = blurred;
    }
    out.push_back(std::move(win));
  }
  return out;
}

}  // namespace velmora::seams
