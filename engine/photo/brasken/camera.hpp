#pragma once
// Camera model from a photograph's lens data: intrinsic matrix, distortion vector,
// undistortion maps, and the pixel-to-map transform of a straight-down photograph.
#include <array>

#include <Eigen/Core>
#include <opencv2/core.hpp>

#include "photo/brasken/meta.hpp"

namespace velmora::brasken {

// [[fx sx, 0, (w/2 + dcx) sx], [0, fy sy, (h/2 + dcy) sy], [0, 0, 1]]; the halves are
// exact (an odd width gives a centre on a half pixel).
Eigen::Matrix3d cam_matrix(const Dewarp& d, double w, double h, double sx = 1.0, double sy = 1.0);
// Same from a record; throws TypeError when it has no lens data.
Eigen::Matrix3d cam_matrix(const MetaRecord& m, double sx = 1.0, double sy = 1.0);

// Point undistortion runs to convergence (not OpenCV's default five steps), so marks and
// keypoints share one pixel space.
cv::TermCriteria undistort_criteria();

// (k1, k2, p1, p2, k3), OpenCV's order.
std::array<double, 5> dist_coeffs(const Dewarp& d);

// initUndistortRectifyMap pair (CV_16SC2 coordinates, CV_16UC1 table indices) for the
// photograph decoded at ww x hh; the new camera matrix equals the scaled camera matrix.
struct UndistMaps {
  cv::Mat map1;  // hh x ww, CV_16SC2
  cv::Mat map2;  // hh x ww, CV_16UC1
};
UndistMaps compute_undist_maps(const Dewarp& d, long long w, long long h, int ww, int hh);

// [E, N] = L [u, v] + t: the pixel (w/2, h/2) + anchor lands on (E0 + dE, N0 + dN), the
// top edge faces the bearing yaw (degrees clockwise from north), one pixel measures gsd
// metres. anchor 0 places the image centre.
struct MapTransform {
  Eigen::Matrix2d L;
  Eigen::Vector2d t;
};
MapTransform transform_for(double yaw_deg, double gsd, double w, double h, double E0, double N0,
                           double dE = 0.0, double dN = 0.0,
                           const Eigen::Vector2d& anchor = Eigen::Vector2d::Zero());

// The pixel of a straight-down photograph that looks at the point below the camera, as an
// offset from the image centre: the principal point's (dcx, dcy) when the record has lens
// data, else 0. Placing this pixel, not the centre, on the GPS position keeps a lens whose
// principal point is off centre from shifting every photograph along its own heading,
// which puts lines flown in opposite directions apart by twice that offset.
Eigen::Vector2d nadir_offset(const MetaRecord& m);

}  // namespace velmora::brasken
