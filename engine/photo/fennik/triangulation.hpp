#pragma once
// Multi-view triangulation of tracks and the plausibility box of points.
//
// Conventions: R maps camera to world (columns = camera right, down, viewing axes in the
// local frame); a world point X has camera coordinates R^T (X - C). Every function here
// takes plain arrays (per-camera K, R, C) so any caller can hand in its own records.
#include <Eigen/Core>

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "base/point_box.hpp"
#include "base/stats.hpp"

namespace velmora::fennik {

// (image index, keypoint index) observations of one ground point, one per image.
using Obs = std::pair<int, int>;
using Track = std::vector<Obs>;

using Points3 = PointRows;
using Points2 = Eigen::Matrix<double, Eigen::Dynamic, 2, Eigen::RowMajor>;
// One byte per entry (0 or 1), so masks cross to numpy as bool without packing.
using Mask = PointMask;

// A read-only view of one photograph's keypoints: n rows of (u, v) pixels, float32 or
// float64, row-major. An absent keypoint array is a view with no rows.
struct KeypointView {
  const float* f32 = nullptr;
  const double* f64 = nullptr;
  std::int64_t n = 0;

  static KeypointView of(const float* p, std::int64_t n) { return {p, nullptr, n}; }
  static KeypointView of(const double* p, std::int64_t n) { return {nullptr, p, n}; }
  // Keypoint j as float64; IndexError outside [0, n).
  Eigen::Vector2d at(std::int64_t j) const;
};
using Keypoints = std::vector<KeypointView>;

// Poses of all cameras, camera order: R camera-to-world, C centre.
struct PoseList {
  std::vector<Eigen::Matrix3d> R;
  std::vector<Eigen::Vector3d> C;
  size_t size() const { return R.size(); }
};

// The plausibility box of points (base/point_box.hpp).
using velmora::sane_points;
// The same with `valid` absent (every point valid) or one entry per point: ValueError
// "valid has <n> entries for <m> points" otherwise.
Mask sane_points(const Eigen::Ref<const Points3>& X, const Eigen::Ref<const Points3>& C,
                 const std::optional<Mask>& valid, double far);

struct Triangulated {
  Points3 X;  // one row per track; (0, 0, 0) where the homogeneous guard failed
  Mask ok;
};

// Linear (DLT) triangulation of every track by SVD of its stacked rows
// x * P[2] - P[0], y * P[2] - P[1] with P = [R^T | -R^T C] and x = inv(scaled K) (u, v, 1),
// then `sane_points` with the pose centres and `far`. K is the nominal intrinsic matrix
// per camera; both focal entries are scaled by (1 + sf). IndexError for an image or
// keypoint outside the given lists.
Triangulated triangulate_tracks(const std::vector<Track>& tracks, const Keypoints& feats,
                                const std::vector<Eigen::Matrix3d>& K, const PoseList& pose,
                                double sf, double far);

// K with both focal entries multiplied by (1 + sf).
Eigen::Matrix3d focal_scaled(const Eigen::Matrix3d& K, double sf);

// The median of numpy: the middle value, or the mean of the two middle values for an
// even count (`v` is reordered). NaN for an empty input.
inline double np_median(std::vector<double>& v) { return median_in_place(v); }

}  // namespace velmora::fennik
