#pragma once
// The footprint module's constants as one settings table: its binding defines them on the
// module, and the bindings that follow its rules (sorvil's depth sources) read them back
// from the loaded module at each call.
#include "core/footprint/footprint.hpp"
#include "glue/glue.hpp"

namespace velmora::footprint_py {

inline glue::Settings<footprint::Settings>& settings_table() {
  using S = footprint::Settings;
  static glue::Settings<S> table = {
      {"TRUE_FOOTPRINT", &S::TRUE_FOOTPRINT},
      {"FAR_RANGE", &S::FAR_RANGE},
      {"EDGE_SAMPLES", &S::EDGE_SAMPLES},
  };
  return table;
}

// The constants as velmora.core.footprint holds them now.
inline footprint::Settings settings_from_py() {
  return settings_table().read_from(nanobind::module_::import_("velmora.core.footprint"));
}

}  // namespace velmora::footprint_py
