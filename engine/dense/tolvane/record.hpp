#pragma once
// The object-mode reconstruction record of the dense pipeline: the cameras and sparse
// points in the object frame, as the mesh and the visual-hull drivers build it and as the
// object-mode archive "fennik.npz" stores it.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "scene/reconstruction.hpp"

namespace velmora::tolvane {

struct ObjectRecord {
  // One camera per photograph handed to the reconstruction (registered or not), in photo
  // order: `path`, R (camera to object), C, f (the shared focal length, full-size pixels),
  // K (full-size pixels, f on its diagonal), k (k1, k2 shared; empty: none). width and
  // height hold the stored size rounded; the exact stored size is `wh`.
  // `rec.points` are the sparse points; origin zeros, epsg 0 (no geographic anchor).
  scene::Reconstruction rec;
  // Per photograph (width, height) in pixels as stored in the file, EXIF orientation not
  // applied (`_wh`); the working views scale their intrinsics by working / full width.
  std::vector<std::array<double, 2>> wh;
  // Per point: registered photographs observing it, and its widest ray angle in degrees.
  // Both present or both absent (an archive of an earlier version has neither).
  std::optional<std::vector<std::int32_t>> nobs;
  std::optional<std::vector<float>> ang;
  // The photographs the dense steps use (registered ones), ascending.
  std::vector<int> reg;

  size_t size() const { return rec.cameras.size(); }
  const scene::Camera& camera(size_t i) const { return rec.cameras.at(i); }
  const std::vector<double>& k() const { return rec.distortion(); }
};

}  // namespace velmora::tolvane
