/*
 * Derives the plane and gamma switches from two optional texts and checks that each limit list
 * holds two numbers.
 */
#include "photo/radiometry/settings.hpp"

#include "base/errors.hpp"

namespace velmora::radiometry {

void Settings::from_env(const std::optional<std::string>& plane_env,
                        const std::optional<std::string>& gamma_env) {
  PLANE_MODE = plane_env.value_or("0");
  PLANE = PLANE_MODE != "0";
  _GAMMA_ENV = gamma_env.value_or("1");
  GAMMA = _GAMMA_ENV != "0";
  // Only "chan" clears this; with "0" it stays true while GAMMA is off.
  GAMMA_LUMA = _GAMMA_ENV != "chan";
}

void Settings::Check() const {
  auto pair = [](const std::vector<double>& v, const char* name) {
    if (v.size() != 2) throw ValueError(std::string(name) + " must hold two numbers");
  };
  pair(GAIN_LIM, "GAIN_LIM");
  pair(VIG_LIM, "VIG_LIM");
  pair(GAMMA_LIM, "GAMMA_LIM");
}

}  // namespace velmora::radiometry
