// velmora.photo.cressin: coverage and edge crop.
#include "glue/glue.hpp"

namespace nb = nanobind;

VELMORA_MODULE(cressin, m) {
  velmora::glue::init_module(m);
}
