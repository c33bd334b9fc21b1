#pragma once
// Sequences and mappings from Python handled as the interpreter handles them.
#include <nanobind/nanobind.h>

#include <utility>
#include <vector>

namespace velmora::glue {
namespace nb = nanobind;

// list(x), dict(x) and `key in d`.
nb::list py_list(nb::handle it);
// tuple(it): the items of any iterable (the very tuple for a tuple).
nb::tuple py_tuple(nb::handle it);
nb::dict py_dict(nb::handle m);
bool has_key(nb::handle d, const char* key);
// sys.modules' entry, None when the module is not loaded.
nb::object loaded_module(const char* name);

// `a, b = seq`: any iterable of exactly two items; more or fewer raise the interpreter's
// own ValueError text, and an error of the iteration comes back unchanged.
std::pair<nb::object, nb::object> unpack_pair(nb::handle seq);
// `a, b, ... = x` for `n` names, with the interpreter's messages (a non-iterable raises
// its TypeError, a wrong count its ValueError).
std::vector<nb::object> unpack_n(nb::handle x, size_t n);
// The items of a mapping, `list(d.items())`: (key, value) pairs in the mapping's order.
nb::list items_of(nb::handle d);
// `a, b, c ... = seq` for `n` names: the items as a list, with the same errors.
nb::list unpack(nb::handle seq, size_t n);

}  // namespace velmora::glue
