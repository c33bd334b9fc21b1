#pragma once
// The tile engine module's constants as one settings table: its binding defines them on
// velmora.core.gpu, and the bindings that run the dense sweep read them back from the
// loaded module at each call.
#include "glue/glue.hpp"
#include "platform/gpu/dense_gpu.hpp"

namespace velmora::gpu_py {

inline glue::Settings<gpu::Settings>& settings_table() {
  using S = gpu::Settings;
  static glue::Settings<S> table = {
      {"MEM_BUDGET", &S::MEM_BUDGET},
      {"FAULT", &S::FAULT},
      {"DEVICE_FP64", &S::DEVICE_FP64},
  };
  return table;
}

// The constants as velmora.core.gpu holds them now, unchecked, a missing or None one at
// its default; the defaults when the module cannot be loaded (the sweep then finds no
// device).
inline gpu::Settings settings_given() {
  nanobind::object m;
  try {
    m = nanobind::module_::import_("velmora.core.gpu");
  } catch (nanobind::python_error&) {
    return {};
  }
  return settings_table().read_given(m);
}

}  // namespace velmora::gpu_py
