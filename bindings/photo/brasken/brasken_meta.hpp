#pragma once
// brasken's Python `Meta` records and the engine's MetaRecord, for brasken's binding and
// for bindings of modules that hand Meta records to the engine. The conversions are the
// glue's (one path rule, one lens-data rule); these names stay for the bindings that use
// them.
#include <nanobind/nanobind.h>

#include <string>

#include "glue/convert/records.hpp"
#include "glue/glue.hpp"
#include "photo/brasken/meta.hpp"

namespace velmora::brasken_py {
namespace nb = nanobind;

using glue::dewarp_from_py;
using glue::fs_path;
using glue::meta_from_py;
using glue::meta_to_py;

// The fields the camera model and the features read: path, w, h, dewarp.
inline brasken::MetaRecord camera_from_py(nb::handle m) { return glue::meta_camera_from_py(m); }

// The brasken constants that the metadata reader and the features read, taken from the
// loaded brasken module at the moment of the call (so a host's assignment of
// brasken.FEATURE_SIDE is obeyed by other modules' bindings too). Needs the interpreter
// lock.
inline brasken::Settings feature_settings() {
  nb::object mod = nb::module_::import_("velmora.photo.brasken");
  brasken::Settings s;
  s.FEATURE_SIDE = glue::settings_int(mod.attr("FEATURE_SIDE"), "FEATURE_SIDE");
  s.POS_SIGMA_DEFAULT = glue::settings_float(mod.attr("POS_SIGMA_DEFAULT"), "POS_SIGMA_DEFAULT");
  return s;
}

}  // namespace velmora::brasken_py
