#pragma once
// drimble's constants as one settings table: drimble's binding defines them on its module,
// and reads them from a loaded drimble module at the moment of a call, as do the bindings
// of modules that run drimble's engine (fennik's control points), so a host's assignment
// of drimble.BAD_PX is obeyed on every road.
#include <nanobind/nanobind.h>

#include "glue/glue.hpp"
#include "photo/drimble/settings.hpp"

namespace velmora::drimble_py {

inline glue::Settings<drimble::Settings>& settings_table() {
  using S = drimble::Settings;
  static glue::Settings<S> table = {
      {"CHECK_WORDS", &S::CHECK_WORDS},
      {"BAD_PX", &S::BAD_PX},
      {"BAD_PX_MIN", &S::BAD_PX_MIN},
      {"MIN_SIM_PTS", &S::MIN_SIM_PTS},
      {"IMG_EXT", &S::IMG_EXT},
      {"TM3_MERIDIANS", &S::TM3_MERIDIANS},
      {"GUESS_KM", &S::GUESS_KM},
  };
  return table;
}

inline drimble::Settings settings_from_py(nanobind::handle m) { return settings_table().read_from(m); }

}  // namespace velmora::drimble_py
