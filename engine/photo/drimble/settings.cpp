/*
 * Rejects settings that computations could not use, throwing ValueError at the first failed rule.
 */
#include "photo/drimble/settings.hpp"

#include <cmath>

#include "base/errors.hpp"

namespace velmora::drimble {

void Settings::Check() const {
  // The comparisons are negated so that NaN, which compares false, is refused too.
  if (!(BAD_PX_MIN >= 0.0) || !(BAD_PX >= BAD_PX_MIN))
    throw ValueError("BAD_PX_MIN and BAD_PX must satisfy 0 <= BAD_PX_MIN <= BAD_PX");
  if (!(GUESS_KM > 0.0)) throw ValueError("GUESS_KM must be a positive number of kilometres");
  for (double m : TM3_MERIDIANS)
    if (!std::isfinite(m)) throw ValueError("TM3_MERIDIANS must be finite degrees");
}

}  // namespace velmora::drimble
