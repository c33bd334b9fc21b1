#pragma once
// The camera model under triangulation and bundle adjustment: rotation vectors, poses
// from solver parameters, the shared focal correction and keypoint undistortion.
//
// Conventions: R maps camera to world (columns = camera right, down, viewing axes in the
// local frame); a world point X has camera coordinates R^T (X - C). Distortion terms
// `k` are (k1, k2[, p1[, p2]]) on coordinates normalised by one focal length; an empty
// `k` means no distortion model.
#include <Eigen/Core>

#include <vector>

#include "photo/fennik/types.hpp"

namespace velmora::fennik {

using RotVecs = Eigen::Matrix<double, Eigen::Dynamic, 3, Eigen::RowMajor>;
using CamParams = Eigen::Matrix<double, Eigen::Dynamic, 6, Eigen::RowMajor>;
using Points2d = Eigen::Matrix<double, Eigen::Dynamic, 2, Eigen::RowMajor>;
using Points2f = Eigen::Matrix<float, Eigen::Dynamic, 2, Eigen::RowMajor>;

struct Pose {
  Eigen::Matrix3d R;  // camera to world
  Eigen::Vector3d C;  // centre, metres
};

// Rodrigues' formula for one rotation vector (axis times angle, radians). A vector
// shorter than 1e-9 gives exactly the identity.
Eigen::Matrix3d rodrigues(const Eigen::Vector3d& w);

// One rotation per row of `w` (n x 3), in row order.
std::vector<Eigen::Matrix3d> rodrigues_batch(const Eigen::Ref<const RotVecs>& w);

// Pose i = (rodrigues(params[i, 0:3]) * R0[i], C0[i] + params[i, 3:6]).
// R0 and C0 must have as many entries as `params` has rows (ValueError otherwise).
std::vector<Pose> poses_from_params(const std::vector<Eigen::Matrix3d>& R0,
                                    const std::vector<Eigen::Vector3d>& C0,
                                    const Eigen::Ref<const CamParams>& params);
std::vector<Pose> poses_from_params(const std::vector<scene::Camera>& cams,
                                    const Eigen::Ref<const CamParams>& params);

// A copy of K with both focal lengths multiplied by (1 + sf).
Eigen::Matrix3d scaled_K(const Eigen::Matrix3d& K, double sf);

// True when `k` would move any point: k1, k2 or a present tangential term non-zero.
bool has_distortion(const std::vector<double>& k);

// Inverts the Brown model xd = xn (1 + k1 r2 + k2 r2^2) + tangential by eight fixed-point
// passes. Only the principal point K(0,2), K(1,2) is used; `f` scales both axes. Points
// are returned unchanged (copied) when `k` has no distortion.
Points2d undistort_pts(const Eigen::Ref<const Points2d>& pts, const Eigen::Matrix3d& K, double f,
                       const std::vector<double>& k);
// Float keypoints: computed in double, returned as float.
Points2f undistort_pts(const Eigen::Ref<const Points2f>& pts, const Eigen::Matrix3d& K, double f,
                       const std::vector<double>& k);

// An (n x 2) keypoint matrix undistorted as undistort_pts does, into a new matrix:
// float64 keypoints as float64, any others as float32.
cv::Mat undistort_keypoints(const cv::Mat& pts, const Eigen::Matrix3d& K, double f,
                            const std::vector<double>& k);

// Keypoints of every photograph undistorted with its camera's principal point and the
// focal length K(0,0) (1 + sf); descriptors are shared, not copied; absent entries stay
// absent. `feats` and `cams` have the same length (ValueError otherwise).
std::vector<ImageFeatures> undistorted_feats(const std::vector<ImageFeatures>& feats,
                                             const std::vector<scene::Camera>& cams, double sf,
                                             const std::vector<double>& k);

}  // namespace velmora::fennik
