#pragma once
// skarrel's constants as one settings table: skarrel's binding defines them on its module,
// and the depth driver, which runs skarrel's engine on a surface, reads them back from the
// loaded module at each call.
#include "glue/glue.hpp"
#include "platform/skarrel/skarrel.hpp"

namespace velmora::skarrel_py {

inline glue::Settings<skarrel::Settings>& settings_table() {
  using S = skarrel::Settings;
  static glue::Settings<S> table = {
      {"CELL", &S::CELL},
      {"MERGE_COST", &S::MERGE_COST},
      {"MERGE_REL", &S::MERGE_REL},
      {"FILL_REL", &S::FILL_REL},
  };
  return table;
}

// The constants as the given (loaded) module holds them now.
inline skarrel::Settings settings_from(nanobind::handle module) { return settings_table().read_from(module); }

}  // namespace velmora::skarrel_py
