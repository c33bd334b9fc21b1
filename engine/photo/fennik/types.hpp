#pragma once
// The records that flow through fennik's reconstruction chain: per-photograph features,
// pair matches and tracks (the cameras are scene::Camera).
#include <Eigen/Core>
#include <opencv2/core.hpp>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "scene/camera.hpp"

namespace velmora::fennik {

// SIFT keypoints (n x 2, CV_32F or CV_64F, full-resolution pixels) and descriptors
// (n x 128, CV_32F) of one photograph. `present` is false for a photograph that gave no
// usable features; both mats are then empty.
struct ImageFeatures {
  cv::Mat pts;
  cv::Mat des;
  bool present = false;
  // Set by extraction when the photograph could not be decoded at all (as opposed to
  // decoding fine but giving too few keypoints): such a result is never stored.
  bool unreadable = false;

  long long count() const { return present ? (long long)pts.rows : 0; }
};

using Pair = std::pair<int, int>;
// Rows (keypoint index in image i, keypoint index in image j).
using MatchIdx = Eigen::Matrix<std::int64_t, Eigen::Dynamic, 2, Eigen::RowMajor>;
// Accepted pairs with their inlier correspondences, in the order of the candidate list.
using PairMatches = std::vector<std::pair<Pair, MatchIdx>>;

// (image index, keypoint index) observations of one ground point, one per image.
using Obs = std::pair<int, int>;
using Track = std::vector<Obs>;

}  // namespace velmora::fennik
