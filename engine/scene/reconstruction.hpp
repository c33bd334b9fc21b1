#pragma once
// A reconstruction as the reconstruction step writes it and every later step reads it:
// the cameras, the sparse points, and the frame they are expressed in.
#include <Eigen/Core>

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "scene/camera.hpp"

namespace velmora::scene {

// Points as rows (x, y, z) in the local frame.
using Points = Eigen::Matrix<double, Eigen::Dynamic, 3, Eigen::RowMajor>;

struct Reconstruction {
  Cameras cameras;
  Points points = Points(0, 3);
  // Easting and northing of the local frame's origin in the projected system `epsg`.
  Eigen::Vector2d origin = Eigen::Vector2d::Zero();
  long long epsg = 0;
  // Per camera: whether the adjustment positioned it. Empty means every camera.
  std::vector<std::uint8_t> registered;
  // Base names of the photographs left out when the reconstruction was loaded, in camera
  // order; empty when none went.
  std::vector<std::string> dropped;

  size_t size() const { return cameras.size(); }
  bool is_registered(size_t i) const { return registered.empty() || registered.at(i) != 0; }
  // The shared distortion terms (those of the first camera; empty without cameras).
  const std::vector<double>& distortion() const;
  // The centres as rows, camera order.
  Points centres() const;
};

// Whether each camera was positioned: at least `min_obs` observations. When every camera
// passes, or fewer than two would, all count as positioned (a record so thin is kept
// whole) and the answer is empty. Also empty when the counts do not match the cameras.
std::vector<std::uint8_t> registered_flags(std::span<const double> nobs, size_t ncams,
                                           double min_obs);

// The cameras whose flag is set, in order, with the base names of the others appended to
// `dropped`; `registered` becomes empty (every remaining camera is positioned). No change
// when the flags are empty.
void drop_unregistered(Reconstruction& r);

}  // namespace velmora::scene
