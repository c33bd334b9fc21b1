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
  // Least accumulated weight of the depth maps in a voxel that places the surface (1 per
  // map that sees it at full weight); voxels below it count as unobserved, unless the DSM
  // or the hole filling gave them their distance.
  double MIN_WEIGHT = 0.5;
  // Least number of depth maps that observed a voxel that places the surface (with the
  // same exceptions).
  long long MIN_MAPS = 1;
  // Connected parts of the mesh smaller than this many voxel faces (vox^2) are dropped:
  // the specks that stray depths leave where no other map looks.
  double MIN_PART_VOX2 = 16;
  // How far holes are closed from their rim, in voxels (with smoothing).
  long long FILL_VOX = 8;
  // Taubin smoothing passes (with smoothing).
  long long TAUBIN_ITERS = 10;
  void Check() const;
};

// True when 0.6 x the global memory of at least one device reaches SMOOTH_GPU_BYTES.
bool smooth_fits(const std::vector<unsigned long long>& global_mem_sizes, const Settings& s);

}  // namespace velmora::meshing
