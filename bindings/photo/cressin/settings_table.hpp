#pragma once
// cressin's constants as one settings table: cressin's binding defines them on its module,
// and the bindings that run cressin's engine (the 2D mosaic) read them back from the
// loaded module at each call.
#include "glue/glue.hpp"
#include "photo/cressin/settings.hpp"

namespace velmora::cressin_py {

inline glue::Settings<cressin::Settings>& settings_table() {
  using S = cressin::Settings;
  static glue::Settings<S> table = {
      {"BLOCK_M", &S::BLOCK_M},
      {"MAX_GRID", &S::MAX_GRID},
      {"SCALE", &S::SCALE},
      {"WEAK_MIN", &S::WEAK_MIN},
  };
  return table;
}

// cressin's constants as the loaded module holds them now.
inline cressin::Settings settings_from_py() {
  return settings_table().read_from(nanobind::module_::import_("velmora.photo.cressin"));
}

}  // namespace velmora::cressin_py
