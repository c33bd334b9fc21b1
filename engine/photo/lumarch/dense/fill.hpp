#pragma once
// Heights for the cells the sweep did not trust, from the trusted cells around them.
#include <opencv2/core.hpp>

#include <string>

#include "photo/lumarch/settings.hpp"

namespace velmora::lumarch {

// Z float32 or float64 (rows, cols), conf uint8 (0/1) of the same shape; float32 result.
// "gauss": normalised Gaussian of sigma 6 m where more than 2 % of the weight is trusted;
// "median": median of the 16 nearest trusted cells within max_m; any other mode: inverse
// distance squared mean of the 8 nearest. Trusted cells keep their heights; cells with
// nothing to draw from keep theirs. With every or no cell trusted Z comes back as is.
cv::Mat fill_unconfident(const cv::Mat& Z, const cv::Mat& conf, double res, const std::string& mode,
                         double max_m);

// The same with the module's settings: `mode` empty takes DSM_FILL, and FILL_MAX_M bounds
// the median's reach.
cv::Mat fill_unconfident(const cv::Mat& Z, const cv::Mat& conf, double res, const std::string& mode,
                         const Settings& s);

}  // namespace velmora::lumarch
