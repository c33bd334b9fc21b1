#pragma once
// meshing's constants as one settings table: meshing's binding defines them on its module,
// and the bindings that run the mesh builder's engine (the object mode) read them back
// from the loaded module at each call.
#include "glue/glue.hpp"
#include "platform/meshing/settings.hpp"

namespace velmora::meshing_py {

inline glue::Settings<meshing::Settings>& settings_table() {
  using S = meshing::Settings;
  static glue::Settings<S> table = {
      {"SMOOTH_GPU_BYTES", &S::SMOOTH_GPU_BYTES},
      {"TRUNC_VOX", &S::TRUNC_VOX},
      {"DSM_WEIGHT", &S::DSM_WEIGHT},
      {"MIN_WEIGHT", &S::MIN_WEIGHT},
      {"MIN_MAPS", &S::MIN_MAPS},
      {"MIN_PART_VOX2", &S::MIN_PART_VOX2},
      {"FILL_VOX", &S::FILL_VOX},
      {"TAUBIN_ITERS", &S::TAUBIN_ITERS},
  };
  return table;
}

// The constants as the given (loaded) module holds them now.
inline meshing::Settings settings_from(nanobind::handle module) {
  return settings_table().read_from(module);
}

}  // namespace velmora::meshing_py
