#pragma once
// Sequences from Python unpacked as the interpreter unpacks them.
#include <nanobind/nanobind.h>

#include <utility>

namespace velmora::glue {
namespace nb = nanobind;

// `a, b = seq`: any iterable of exactly two items; more or fewer raise the interpreter's
// own ValueError text, and an error of the iteration comes back unchanged.
std::pair<nb::object, nb::object> unpack_pair(nb::handle seq);
// `a, b, c ... = seq` for `n` names: the items as a list, with the same errors.
nb::list unpack(nb::handle seq, size_t n);

}  // namespace velmora::glue
