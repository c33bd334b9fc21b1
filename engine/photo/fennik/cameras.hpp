#pragma once
// Cameras in the local frame: metres east and north of the mean projected position in
// the UTM zone of the mean longitude, and the height above take-off.
#include <Eigen/Core>

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "photo/fennik/types.hpp"
#include "scene/reconstruction.hpp"

namespace velmora::fennik {

// Camera-to-world rotation from heading (degrees clockwise from north), gimbal pitch
// (0 horizontal, -90 straight down) and roll about the viewing axis (positive lowers the
// image's right edge). Columns: right, down, forward in east-north-up.
Eigen::Matrix3d initial_rotation(double yaw_deg, double pitch_deg, double roll_deg = 0.0);

// What build_cams reads of one photograph's metadata.
struct CamMeta {
  std::string path;
  double lat = 0.0, lon = 0.0;  // degrees WGS 84
  double alt = 0.0;             // relative altitude, metres
  double yaw = 0.0, pitch = 0.0, roll = 0.0;
  int w = 0, h = 0;
  double f = 0.0;  // focal length, pixels
  double pos_sigma = 0.0;
  // Lens data (fx, fy, dcx, dcy, k1, k2, p1, p2, k3), when the photograph has them.
  std::optional<std::array<double, 9>> dewarp;
};

// UTM zone of a longitude by the plain six-degree rule; ValueError for a non-finite one.
int utm_zone(double lon_deg);
// 32600 + zone north of the equator (latitude 0 included), 32700 + zone south of it.
int utm_epsg(double lat_deg, double lon_deg);

// The intrinsic matrix of a photograph at full resolution: from its lens data when
// present, else f on the diagonal and the principal point at (w/2, h/2).
Eigen::Matrix3d intrinsics(const CamMeta& m);

// Cameras of all photographs, in order, with the frame (no points yet). ValueError for an empty
// list; RuntimeError when the projection cannot be set up or gives a non-finite position.
scene::Reconstruction build_cams(const std::vector<CamMeta>& metas);

}  // namespace velmora::fennik
