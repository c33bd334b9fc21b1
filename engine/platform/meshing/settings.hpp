#pragma once
// The mesh module's constants with their defaults.
#include <vector>

namespace velmora::meshing {

struct Settings {
  // Device memory the smoothing and hole filling of build_mesh may need, in bytes; a
  // device qualifies when 0.6 of its global memory reaches it.
  long long SMOOTH_GPU_BYTES = 1LL << 30;
  // Truncation of the distance volume, in voxels.
  double TRUNC_VOX = 3.0;
  // Weight of one DSM observation against 1 for a depth pixel.
  double DSM_WEIGHT = 0.05;
  // How far holes are closed from their rim, in voxels (with smoothing).
  long long FILL_VOX = 8;
  // Taubin smoothing passes (with smoothing).
  long long TAUBIN_ITERS = 10;
  void Check() const;
};

// True when 0.6 x the global memory of at least one device reaches SMOOTH_GPU_BYTES.
bool smooth_fits(const std::vector<unsigned long long>& global_mem_sizes, const Settings& s);

}  // namespace velmora::meshing
