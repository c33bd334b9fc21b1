/*
 * Validates the settings by throwing ValueError at the first value that fails, with the setting's
 * name in the message.
 */
#include "photo/fennik/settings.hpp"

#include <cmath>

#include "base/errors.hpp"

namespace velmora::fennik {
namespace {

void finite(double v, const char* name) {
  if (!std::isfinite(v)) throw ValueError(std::string(name) + " must be a finite number");
}
void positive(double v, const char* name) {
  // Infinity would pass the sign test below, so finiteness is checked first.
  finite(v, name);
  if (!(v > 0)) throw ValueError(std::string(name) + " must be positive");
}
void counted(long long v, const char* name, long long least = 0) {
  if (v < least) throw ValueError(std::string(name) + " must be at least " + std::to_string(least));
}

}  // namespace

void Settings::Check() const {
  positive(LSMR_TOL, "LSMR_TOL");
  positive(FOCAL_SIGMA_CAL, "FOCAL_SIGMA_CAL");
  positive(FOCAL_SIGMA, "FOCAL_SIGMA");
  finite(MATCH_SAVE_S, "MATCH_SAVE_S");
  finite(SANE_FAR, "SANE_FAR");
  finite(MIN_RAY_ANGLE, "MIN_RAY_ANGLE");
  counted(RESCUE_PASSES, "RESCUE_PASSES");
  counted(REG_MIN_OBS, "REG_MIN_OBS");
  // Unlike the two counts above, zero is refused here.
  counted(BA_STEPS, "BA_STEPS", 1);
  positive(ATTITUDE_TOL, "ATTITUDE_TOL");
  // The names "." and ".." contain no slash, so the search for one would let them through; they
  // are listed separately.
  if (BA_CK.empty() || BA_CK == "." || BA_CK == ".." || BA_CK.find('/') != std::string::npos ||
      BA_CK.find('\0') != std::string::npos)
    throw ValueError("BA_CK must be a plain file name");
}

}  // namespace velmora::fennik
