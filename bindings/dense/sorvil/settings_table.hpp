#pragma once
// sorvil's constants as one settings table: sorvil's binding defines them on its module,
// and the bindings that run sorvil's engine (the object mode's depth pyramid) read them
// back from the loaded module at each call.
#include "dense/sorvil/settings.hpp"
#include "glue/glue.hpp"

namespace velmora::sorvil_py {

inline glue::Settings<sorvil::Settings>& settings_table() {
  using S = sorvil::Settings;
  static glue::Settings<S> table = {
      {"SCALE", &S::SCALE},
      {"WIN", &S::WIN},
      {"TEX_THRESHOLD", &S::TEX_THRESHOLD, {"VELMORA_TEX_THRESHOLD", glue::EnvRule::Float}},
      {"PYRAMID_INIT", &S::PYRAMID_INIT},
      {"KERNEL", &S::KERNEL},
      {"MAX_SRC", &S::MAX_SRC},
      {"GOOD_DEG", &S::GOOD_DEG},
      {"AZ_SEP_DEG", &S::AZ_SEP_DEG},
      {"FILL_WEIGHT", &S::FILL_WEIGHT},
      {"WATER_UNDER_M", &S::WATER_UNDER_M},
      {"CACHE_VER", &S::CACHE_VER},
  };
  return table;
}

// sorvil's constants as the loaded module holds them now.
inline sorvil::Settings settings_from_py() {
  return settings_table().read_from(nanobind::module_::import_("velmora.dense.sorvil"));
}

}  // namespace velmora::sorvil_py
