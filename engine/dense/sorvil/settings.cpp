/*
 * Fills in the default kernel source, rejects unusable settings and reads the windowed request
 * from the environment.
 */
#include "dense/sorvil/settings.hpp"

#include <cmath>

#include "base/environment.hpp"
#include "base/errors.hpp"
#include "dense/sorvil/kernel.hpp"

namespace velmora::sorvil {

Settings::Settings() : KERNEL(kKernel) {}

void Settings::Check() const {
  // Infinity would pass the sign test alone, hence isfinite.
  if (!(std::isfinite(SCALE) && SCALE > 0)) throw ValueError("SCALE must be a positive number");
  if (MAX_SRC < 0) throw ValueError("MAX_SRC must not be negative");
}

bool env_windowed() { return env_exact1(env_text("VELMORA_SORVIL_WINDOWED"), false); }

}  // namespace velmora::sorvil
