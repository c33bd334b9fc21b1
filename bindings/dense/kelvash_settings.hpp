#pragma once
// kelvash's constants as one settings table: kelvash's binding defines them on its module,
// and the bindings that run the closed mesher's engine (the object mode) read them back
// from the loaded module at each call.
#include "glue/glue.hpp"
#include "platform/kelvash/kelvash.hpp"

namespace velmora::kelvash_py {

inline glue::Settings<kelvash::Settings>& settings_table() {
  using S = kelvash::Settings;
  static glue::Settings<S> table = {
      {"MERGE_PX", &S::MERGE_PX},
      {"NOISY_PX", &S::NOISY_PX},
      {"SMOOTH_MAX_RADIUS", &S::SMOOTH_MAX_RADIUS},
      {"MIN_VIEWS", &S::MIN_VIEWS},
      {"MAX_RAYS", &S::MAX_RAYS},
      {"MAX_STEPS", &S::MAX_STEPS},
      {"BEHIND_PX", &S::BEHIND_PX},
      {"RAY_WEIGHT", &S::RAY_WEIGHT},
      {"QUALITY_WEIGHT", &S::QUALITY_WEIGHT},
      {"BYTES_PER_POINT", &S::BYTES_PER_POINT},
      {"MEM_BUDGET", &S::MEM_BUDGET},
      {"MIN_POINTS", &S::MIN_POINTS},
      {"WORKERS", &S::WORKERS},
      {"MAX_EDGE_VOXELS", &S::MAX_EDGE_VOXELS},
  };
  return table;
}

// The constants as the given (loaded) module holds them now.
inline kelvash::Settings settings_from(nanobind::handle module) {
  return settings_table().read_from(module);
}

}  // namespace velmora::kelvash_py
