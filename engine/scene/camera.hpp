#pragma once
// One photograph's camera in a reconstruction's local east-north-up frame (metres east
// and north of the frame's origin, height above take-off).
//
// R maps camera to world: its columns are the camera's right, down and viewing axes in
// the local frame, so a world point X has camera coordinates R^T (X - C). Pixels are
// full-resolution photograph pixels with the origin at the top-left corner.
#include <Eigen/Core>

#include <span>
#include <string>
#include <vector>

namespace velmora::scene {

struct Camera {
  std::string path;  // the photograph, file-system form
  int width = 0;     // full-resolution image size, pixels (0: not known)
  int height = 0;
  // Intrinsics at full resolution as first set up (from the lens data or the EXIF focal
  // length); the principal point is K(0,2), K(1,2).
  Eigen::Matrix3d K = Eigen::Matrix3d::Identity();
  // The focal length that projects, in pixels on both axes: K(0,0) until an adjustment
  // refines it.
  double f = 1.0;
  // Brown distortion (k1, k2[, p1[, p2]]) on coordinates normalised by f; empty: none.
  std::vector<double> k;
  Eigen::Matrix3d R = Eigen::Matrix3d::Identity();  // camera to world
  Eigen::Vector3d C = Eigen::Vector3d::Zero();      // centre, metres
  double sigma = 0.0;  // a-priori position uncertainty, metres (0: none given)

  double cx() const { return K(0, 2); }
  double cy() const { return K(1, 2); }

  // R^T (X - C): x right, y down, z along the view (positive in front of the camera).
  Eigen::Vector3d to_camera(const Eigen::Vector3d& X) const { return R.transpose() * (X - C); }
  // The pinhole image of X (no distortion): f x / z + cx, f y / z + cy. Points at or
  // behind the centre give non-finite or mirrored pixels; callers test depth first.
  Eigen::Vector2d project(const Eigen::Vector3d& X) const {
    const Eigen::Vector3d p = to_camera(X);
    return {f * p.x() / p.z() + cx(), f * p.y() / p.z() + cy()};
  }
  // The world direction (unit length) of the pinhole ray through pixel (u, v).
  Eigen::Vector3d ray(double u, double v) const {
    return (R * Eigen::Vector3d((u - cx()) / f, (v - cy()) / f, 1.0)).normalized();
  }
};

using Cameras = std::vector<Camera>;

// A camera with f on both axes of K and the principal point (cx, cy).
inline Camera pinhole(const Eigen::Matrix3d& R, const Eigen::Vector3d& C, double f, double cx,
                      double cy) {
  Camera c;
  c.R = R;
  c.C = C;
  c.f = f;
  c.K << f, 0, cx, 0, f, cy, 0, 0, 1;
  return c;
}

// Cameras from flat C-order arrays as a reconstruction archive stores them: R and K
// n x 3 x 3, C n x 3, f n, one path each. Sizes that do not cover `paths.size()` cameras
// raise ValueError with `what` in the message.
Cameras cameras_from_arrays(std::span<const double> R, std::span<const double> C,
                            std::span<const double> f, std::span<const double> K,
                            const std::vector<std::string>& paths, const std::string& what);

// The 3 x 3 matrix stored row-major at flat[9 i .. 9 i + 8].
Eigen::Matrix3d matrix_at(std::span<const double> flat, size_t i);
// Appends M row-major (C order).
void append_matrix(std::vector<double>& out, const Eigen::Matrix3d& M);

}  // namespace velmora::scene
