#pragma once
// Sizing of a DSM grid, gap filling by normalised convolution with growing discs, and the
// median window.
#include <opencv2/core.hpp>

#include <vector>

#include "dense/valtor/settings.hpp"

namespace velmora::valtor {

// The cell size in metres, a whole multiple of 0.05 m, within the cell budget.
double cell_size(double extent_x, double extent_y, double depth_res_m, const Settings& s);
// CV_32F (2R + 1)^2: 1 / max(d, 0.5)^2 within distance R, 0 beyond.
cv::Mat disc_kernel(long long R);
// A filled copy of a CV_32F height grid (NaN: empty).
cv::Mat gapfill(const cv::Mat& Z, const std::vector<long long>& steps);
// 1, 3 or 5 cells.
int median_size(double res, const Settings& s);

}  // namespace velmora::valtor
