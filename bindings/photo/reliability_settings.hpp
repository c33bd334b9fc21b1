#pragma once
// The reliability module's constants as one settings table: its binding defines them on
// velmora.photo.reliability, and the orthophoto's binding, which runs the rating in its
// engine, reads them back from the loaded module at each call.
#include "glue/glue.hpp"
#include "photo/reliability/reliability.hpp"

namespace velmora::reliability_py {

inline glue::Settings<reliability::Settings>& settings_table() {
  using S = reliability::Settings;
  static glue::Settings<S> table = {
      {"CELL_M", &S::CELL_M},
      {"LOW", &S::LOW},
      {"HIGH", &S::HIGH},
      {"SMOOTH_M", &S::SMOOTH_M},
  };
  return table;
}

// The constants as the loaded module holds them now, unchecked (the rating checks them
// where it runs).
inline reliability::Settings settings_from_py() {
  return settings_table().read_from(nanobind::module_::import_("velmora.photo.reliability"),
                                    false);
}

}  // namespace velmora::reliability_py
