/*
 * Rejects a K_TOP below 1, which would leave faces without candidate slots.
 */
#include "dense/texturing/settings.hpp"

#include "base/errors.hpp"

namespace velmora::texturing {

void Settings::Check() const {
  if (K_TOP < 1) throw ValueError("K_TOP must be at least 1");
}

}  // namespace velmora::texturing
