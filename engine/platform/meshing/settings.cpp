/*
 * Rejects settings outside their allowed ranges, stopping at the first bad one, and decides from
 * device memory sizes whether smoothing fits.
 */
#include "platform/meshing/settings.hpp"

#include "base/errors.hpp"

namespace velmora::meshing {

void Settings::Check() const {
  if (SMOOTH_GPU_BYTES < 0) throw ValueError("SMOOTH_GPU_BYTES must not be negative");
  // The negated comparisons also reject NaN, which a plain x <= 0 would let through.
  if (!(TRUNC_VOX > 0)) throw ValueError("TRUNC_VOX must be positive");
  if (!(DSM_WEIGHT >= 0)) throw ValueError("DSM_WEIGHT must not be negative");
  if (!(MIN_WEIGHT >= 0)) throw ValueError("MIN_WEIGHT must not be negative");
  if (MIN_MAPS < 0 || MIN_MAPS > 255) throw ValueError("MIN_MAPS must lie in [0, 255]");
  if (!(MIN_PART_VOX2 >= 0)) throw ValueError("MIN_PART_VOX2 must not be negative");
  if (FILL_VOX < 0 || TAUBIN_ITERS < 0) throw ValueError("FILL_VOX and TAUBIN_ITERS must not be negative");
}

bool smooth_fits(const std::vector<unsigned long long>& global_mem_sizes, const Settings& s) {
  // One large enough device suffices, and an empty list gives false. With the default 1 GiB, a 2
  // GiB device offers 1.2 GiB and passes.
  for (unsigned long long g : global_mem_sizes)
    if (0.6 * (double)g >= (double)s.SMOOTH_GPU_BYTES) return true;
  return false;
}

}  // namespace velmora::meshing
