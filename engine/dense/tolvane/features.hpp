#pragma once
// SIFT features of the object photographs: each decoded once, grey at half resolution
// with its orientation tag ignored, shrunk (never enlarged) to a long side, key points
// given in full-resolution pixels of the stored image.
#include <string>
#include <vector>

#include "base/callbacks.hpp"
#include "photo/fennik/types.hpp"

namespace velmora::tolvane {

struct FeatureParams {
  int side = 2400;
  int nfeat = 8000;
  double contrast = 0.01;
  int min_points = 50;
};

// One entry per file, in order; absent for an unreadable photograph or one with fewer
// than min_points key points (no line for those). One line "  đặc trưng i/n: k điểm" per
// photograph with features. IndexError when `widths` is shorter than `files`,
// ZeroDivisionError for a zero width.
std::vector<fennik::ImageFeatures> extract_features(const std::vector<std::string>& files,
                                                    const std::vector<long long>& widths,
                                                    const FeatureParams& p,
                                                    const Progress& progress);

}  // namespace velmora::tolvane
