#pragma once
// morvex's constants as one settings table: morvex's binding defines them on its module,
// and the bindings that run its engine (the 2D mosaic's base-map alignment) read them
// back from the loaded module at each call.
#include "glue/glue.hpp"
#include "photo/morvex/settings.hpp"

namespace velmora::morvex_py {

inline glue::Settings<morvex::Settings>& settings_table() {
  using S = morvex::Settings;
  static glue::Settings<S> table = {
      {"DEFAULT_URL", &S::DEFAULT_URL},
      {"DEFAULT_ID", &S::DEFAULT_ID},
      {"MAX_TILES", &S::MAX_TILES},
      {"MAX_WORK_SIDE", &S::MAX_WORK_SIDE},
      {"TPL", &S::TPL},
      {"SEARCH_M", &S::SEARCH_M},
      {"MIN_INLIERS", &S::MIN_INLIERS},
      {"MAX_RMS_M", &S::MAX_RMS_M},
  };
  return table;
}

// morvex's constants as the loaded module holds them now.
inline morvex::Settings settings_from_py() {
  return settings_table().read_from(nanobind::module_::import_("velmora.photo.morvex"));
}

}  // namespace velmora::morvex_py
