/*
 * Reads shared values off a reconstruction and removes the cameras that the adjustment did not
 * position. The flags are computed first, stored in the record by the caller, then consumed by the
 * removal.
 */
#include "scene/reconstruction.hpp"

#include <filesystem>

namespace velmora::scene {

const std::vector<double>& Reconstruction::distortion() const {
  // Static, so the returned reference stays valid without cameras.
  static const std::vector<double> none;
  return cameras.empty() ? none : cameras.front().k;
}

Points Reconstruction::centres() const {
  Points P((Eigen::Index)cameras.size(), 3);
  for (size_t i = 0; i < cameras.size(); ++i) P.row((Eigen::Index)i) = cameras[i].C.transpose();
  return P;
}

std::vector<std::uint8_t> registered_flags(std::span<const double> nobs, size_t ncams,
                                           double min_obs) {
  std::vector<std::uint8_t> keep;
  if (nobs.size() != ncams) return keep;
  keep.resize(ncams);
  size_t kept = 0;
  for (size_t i = 0; i < ncams; ++i) kept += keep[i] = nobs[i] >= min_obs ? 1 : 0;
  // With min_obs 10, counts 50, 3, 40 give 1, 0, 1; counts 50, 3, 4 leave one camera, so the
  // answer is empty.
  if (kept == ncams || kept < 2) keep.clear();
  return keep;
}

void drop_unregistered(Reconstruction& r) {
  if (r.registered.empty()) return;
  Cameras kept;
  for (size_t i = 0; i < r.cameras.size(); ++i) {
    if (r.registered.at(i))
      kept.push_back(std::move(r.cameras[i]));
    else
      r.dropped.push_back(std::filesystem::path(r.cameras[i].path).filename().string());
  }
  r.cameras = std::move(kept);
  r.registered.clear();
}

}  // namespace velmora::scene
