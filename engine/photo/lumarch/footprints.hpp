#pragma once
// Ground outlines of the photographs on a level plane.
#include <Eigen/Core>

#include <optional>
#include <span>
#include <vector>

#include "scene/camera.hpp"

namespace velmora::lumarch {

using Outline = Eigen::Matrix<double, 36, 2, Eigen::RowMajor>;

// Per camera, 36 points (9 per edge, clockwise from the top-left, corners repeated) of a
// frame `inset` inside the image border, each ray cut at z = z0; rays flatter than
// `max_nadir_deg` from straight down are held at that angle. Nothing for a camera not
// more than 1 m above the plane.
std::vector<std::optional<Outline>> image_footprints(const scene::Cameras& cams, double z0,
                                                     std::span<const double> wimg,
                                                     std::span<const double> himg, double inset,
                                                     double max_nadir_deg);

}  // namespace velmora::lumarch
