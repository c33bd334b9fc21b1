#pragma once
// Thresholds taken from the photo set itself: Otsu's split of a set of values with its
// separability, and the sensor noise of an image from the flattest blocks of its
// Laplacian response.
#include <opencv2/core.hpp>

#include <array>
#include <span>
#include <string>
#include <vector>

namespace velmora::adaptive {

struct Settings {
  bool ADAPTIVE = true;          // data-driven thresholds on
  bool ADAPTIVE_LOWTEX = false;  // noise-based texture threshold
  // Product of the second differences [1, -2, 1] along both axes (sum of squares 36).
  std::array<float, 9> LAPLACE = {1, -2, 1, -2, 4, -2, 1, -2, 1};
  long long NOISE_BLOCK = 8;
  double NOISE_PCT = 5.0;
  // ValueError for a block size below 1 or a percentile outside [0, 100].
  void Check() const;
};

struct Split {
  double threshold;  // NaN when no split exists
  double eta;        // between-class over total variance, 0 on the NaN path
};

// Otsu's threshold of `v` over `bins` equal bins spanning [min, max] (numpy's histogram),
// optionally weighted (`w` empty: plain counts; otherwise as many weights as values, a
// value kept only where its weight is finite and > 0). The chosen edge is moved to the
// middle of the gap between the raw values on either side. ValueError for bins < 2 or a
// weight count that differs from the value count.
Split otsu(std::span<const double> v, long long bins, std::span<const double> w = {},
           bool weighted = false);

// Noise standard deviation of a grey image (any depth, one channel) at its resolution:
// the NOISE_PCT percentile of the RMS Laplacian response over NOISE_BLOCK blocks, the
// outer ring of blocks dropped. IndexError when the image leaves no block.
double image_noise(const cv::Mat& gray, const Settings& s);

// Indices of `n` photographs spread evenly over `count` (numpy.linspace truncated, made
// unique, ascending). ValueError for a negative n.
std::vector<long long> sample_indices(long long count, long long n);

// Median of image_noise over the readable images among the sampled paths (full-resolution
// grey decode); NaN when none could be read.
double dataset_noise(const std::vector<std::string>& paths, long long n, const Settings& s);

}  // namespace velmora::adaptive
