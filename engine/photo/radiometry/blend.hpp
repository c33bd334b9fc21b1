#pragma once
// Multiband (Laplacian-pyramid) blending of colour-corrected blocks, after filling each
// block's data gaps with a smooth estimate so coarse bands are not pulled towards black.
#include <utility>
#include <vector>

#include <opencv2/core.hpp>

namespace velmora::radiometry {

// img CV_32FC3, valid CV_8UC1 of img's size. A new CV_32FC3: img where valid, elsewhere the
// normalised blur of the valid colours (at 1/k resolution when the block is large enough).
cv::Mat fill(const cv::Mat& img, const cv::Mat& valid, double sigma = 6.0, int k = 4);

// imgs CV_32FC3, wts CV_32FC1 (>= 0, 0 = no data), one common size; wts not empty.
// Returns the blended CV_32FC3 block and the has-data mask (CV_8U, 0/1).
std::pair<cv::Mat, cv::Mat> multiband(const std::vector<cv::Mat>& imgs,
                                      const std::vector<cv::Mat>& wts, int levels = 4);

}  // namespace velmora::radiometry
