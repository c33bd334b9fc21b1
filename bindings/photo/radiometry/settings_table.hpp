#pragma once
// radiometry's constants as one settings table: radiometry's binding defines them on its
// module, and the bindings that run radiometry's engine (the orthophoto, the 2D mosaic)
// read them back from the loaded module at each call, so a host's assignment of
// radiometry.PLANE is obeyed on every road.
#include "glue/glue.hpp"
#include "photo/radiometry/settings.hpp"

namespace velmora::radiometry_py {

inline glue::Settings<radiometry::Settings>& settings_table() {
  using S = radiometry::Settings;
  static glue::Settings<S> table = {
      {"GAIN_LIM", &S::GAIN_LIM},
      {"VIG_LIM", &S::VIG_LIM},
      {"PLANE_MODE", &S::PLANE_MODE},
      {"PLANE_AUTO_GAIN", &S::PLANE_AUTO_GAIN},
      {"PLANE", &S::PLANE},
      {"PLANE_LIM", &S::PLANE_LIM},
      {"_GAMMA_ENV", &S::_GAMMA_ENV},
      {"GAMMA", &S::GAMMA},
      {"GAMMA_LUMA", &S::GAMMA_LUMA},
      {"GAMMA_LIM", &S::GAMMA_LIM},
      {"SAMPLE_BUDGET", &S::SAMPLE_BUDGET},
      {"PER_PAIR_MIN", &S::PER_PAIR_MIN},
      {"PER_PAIR_MAX", &S::PER_PAIR_MAX},
  };
  return table;
}

// radiometry's constants as the loaded module holds them now.
inline radiometry::Settings settings_from_py() {
  return settings_table().read_from(nanobind::module_::import_("velmora.photo.radiometry"));
}

}  // namespace velmora::radiometry_py
