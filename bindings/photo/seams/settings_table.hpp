#pragma once
// The seam optimiser's constants as one settings table: the seams binding defines them on
// its module, and the bindings that run the seams engine (the orthophoto, the 2D mosaic)
// read them back from the loaded module at each call.
#include "glue/glue.hpp"
#include "photo/seams/seams.hpp"

namespace velmora::seams_py {

inline glue::Settings<seams::Settings>& settings_table() {
  using S = seams::Settings;
  static glue::Settings<S> table = {
      {"Q", &S::Q},
      {"INF", &S::INF},
      {"CAP_DIFF", &S::CAP_DIFF},
      {"SEAM_LEN", &S::SEAM_LEN},
      {"CONS", &S::CONS},
      {"CONS_SCALE", &S::CONS_SCALE},
      {"CONS_DEAD", &S::CONS_DEAD},
      {"CONS_LAM", &S::CONS_LAM},
      {"CONS_MIN_VIEWS", &S::CONS_MIN_VIEWS},
  };
  return table;
}

// The seams module's constants as it holds them now.
inline seams::Settings settings_from_py() {
  return settings_table().read_from(nanobind::module_::import_("velmora.photo.seams"));
}

}  // namespace velmora::seams_py
