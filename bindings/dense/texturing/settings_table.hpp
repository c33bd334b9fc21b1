#pragma once
// texturing's constants as one settings table: texturing's binding defines them on its
// module, and the bindings that run texturing's engine (the object mode's finishing) read
// them back from the loaded module at each call.
#include <nanobind/nanobind.h>

#include "dense/texturing/settings.hpp"
#include "glue/glue.hpp"

namespace velmora::texturing_py {

inline glue::Settings<texturing::Settings>& settings_table() {
  using S = texturing::Settings;
  static glue::Settings<S> table = {
      {"K_TOP", &S::K_TOP},
      {"LABEL_LAM", &S::LABEL_LAM},
      {"LABEL_ITERS", &S::LABEL_ITERS},
      {"ATLAS_MIN_PX", &S::ATLAS_MIN_PX},
      {"ATLAS_MAX_PX", &S::ATLAS_MAX_PX},
      {"VIEW_MAX_PX", &S::VIEW_MAX_PX},
  };
  return table;
}

// texturing's constants as the loaded module holds them now.
inline texturing::Settings settings_from_py() {
  return settings_table().read_from(nanobind::module_::import_("velmora.dense.texturing"));
}

}  // namespace velmora::texturing_py
