#pragma once
// The smooth keep-mask on a block grid, from the coverage shares.
#include <map>

#include <opencv2/core.hpp>

namespace velmora::cressin {

struct KeepMask {
  cv::Mat mf;       // float32 (gh, gw), 0..1
  int use = 1;      // image count actually used
  double lost = 0;  // share of the covered blocks the mask drops (not clipped)
};

// `frac`: share grids by image count; entry 1 is always read, and the entries of the
// candidates tried (KeyError when one is missing). `bm`: block side in metres.
KeepMask mask_from_frac(const std::map<int, cv::Mat>& frac, double bm, long long min_cov = 3,
                        double shrink_m = 1.0, double smooth_m = 1.5, bool strict = false);

// Nearest integer, ties to even (Python's round of a float).
long long round_half_even(double x);

}  // namespace velmora::cressin
