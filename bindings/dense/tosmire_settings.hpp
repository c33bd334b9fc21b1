#pragma once
// tosmire's constants as one settings table: tosmire's binding defines them on its module,
// and the bindings that run tosmire's engine (the object mode's finishing) read them back
// from the loaded module at each call.
#include <nanobind/nanobind.h>

#include "glue/glue.hpp"
#include "platform/tosmire/tosmire.hpp"

namespace velmora::tosmire_py {

inline glue::Settings<tosmire::Settings>& settings_table() {
  using S = tosmire::Settings;
  static glue::Settings<S> table = {
      {"MAX_HOLE_EDGES", &S::MAX_HOLE_EDGES},
      {"FAIRING_CONTINUITY", &S::FAIRING_CONTINUITY},
      {"DENSITY", &S::DENSITY},
  };
  return table;
}

// tosmire's constants as the loaded module holds them now.
inline tosmire::Settings settings_from_py() {
  return settings_table().read_from(nanobind::module_::import_("velmora.dense.tosmire"));
}

}  // namespace velmora::tosmire_py
