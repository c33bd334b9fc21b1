#pragma once
// Sequences from Python unpacked as the interpreter unpacks them.
#include <nanobind/nanobind.h>

#include <utility>

namespace velmora::glue {
namespace nb = nanobind;

// `a, b = seq`: any iterable of exactly two items; more or fewer raise the interpreter's
// own ValueError text, and an error of the iteration comes back unchanged.
std::pair<nb::object, nb::object> unpack_pair(nb::handle seq);

}  // namespace velmora::glue
