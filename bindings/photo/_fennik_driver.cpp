// A stand-alone module of the reconstruction driver, for its tests: the fennik binding
// includes the same code.
#include <nanobind/nanobind.h>

#include "glue/glue.hpp"

namespace nb = nanobind;
using namespace nb::literals;

#include "photo/fennik_driver.inc"

NB_MODULE(_fennik_driver, m) {
  velmora::glue::init_module(m);
  bind_driver(m);
}
