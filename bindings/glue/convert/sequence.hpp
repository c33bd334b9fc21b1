#pragma once
// Sequences from Python unpacked as the interpreter unpacks them.
#include <nanobind/nanobind.h>

#include <utility>
#include <vector>

namespace velmora::glue {
namespace nb = nanobind;

// `a, b = seq`: any iterable of exactly two items; more or fewer raise the interpreter's
// own ValueError text, and an error of the iteration comes back unchanged.
std::pair<nb::object, nb::object> unpack_pair(nb::handle seq);
// `a, b, ... = seq` for `n` names: the items are taken as the interpreter takes them, one
// past `n` at most, with its own ValueError texts for too many or too few.
std::vector<nb::object> unpack(nb::handle seq, size_t n);

}  // namespace velmora::glue
