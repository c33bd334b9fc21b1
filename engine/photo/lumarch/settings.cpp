/*
 * Derives thread counts from the processor count and rejects settings the surface steps cannot
 * use.
 */
#include "photo/lumarch/settings.hpp"

#include <algorithm>
#include <cmath>

#include "base/errors.hpp"

namespace velmora::lumarch {

// A nonzero `env` is returned unclamped. One processor gives 1 / 2 = 0, raised to 1; sixteen give
// 8, capped at 4.
long long tile_workers(long long env, unsigned processors) {
  if (env != 0) return env;
  const long long p = processors ? (long long)processors : 2;
  return std::min(4LL, std::max(1LL, p / 2));
}

long long dense_workers(unsigned processors) {
  const long long p = processors ? (long long)processors : 4;
  return std::max(2LL, std::min(6LL, p / 2));
}

void Settings::Check() const {
  // The negated comparison also catches NaN, which a plain `<= 0` would let through.
  if (!(DSM_RES > 0) || !std::isfinite(DSM_RES))
    throw ValueError("DSM_RES must be a positive number");
  if (std::isnan(FILL_MAX_CELLS)) throw ValueError("FILL_MAX_CELLS must be a number");
  if (!(FILL_MAX_NADIR > 0 && FILL_MAX_NADIR < 90))
    throw ValueError("FILL_MAX_NADIR must lie between 0 and 90 degrees");
  if (!(FILL_DEM_DECAY_M > 0)) throw ValueError("FILL_DEM_DECAY_M must be positive");
}

}  // namespace velmora::lumarch
