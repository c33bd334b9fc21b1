#pragma once
// Ground outlines of the photographs on a level plane.
#include <Eigen/Core>

#include <optional>
#include <span>
#include <vector>

namespace velmora::lumarch {

// The cameras as the DSM steps read them: R maps camera to local frame (its columns are
// the image's x and y axes and the optical axis), principal point and focal length in
// full-resolution pixels.
struct CameraSet {
  std::vector<Eigen::Matrix3d> R;
  std::vector<Eigen::Vector3d> C;
  std::vector<double> f, cx, cy;
  size_t size() const { return C.size(); }
};

using Outline = Eigen::Matrix<double, 36, 2, Eigen::RowMajor>;

// Per camera, 36 points (9 per edge, clockwise from the top-left, corners repeated) of a
// frame `inset` inside the image border, each ray cut at z = z0; rays flatter than
// `max_nadir_deg` from straight down are held at that angle. Nothing for a camera not
// more than 1 m above the plane.
std::vector<std::optional<Outline>> image_footprints(const CameraSet& cams, double z0,
                                                     std::span<const double> wimg,
                                                     std::span<const double> himg, double inset,
                                                     double max_nadir_deg);

}  // namespace velmora::lumarch
