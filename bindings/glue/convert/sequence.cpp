#include "glue/convert/sequence.hpp"

#include <string>

#include "base/errors.hpp"

namespace velmora::glue {

std::pair<nb::object, nb::object> unpack_pair(nb::handle seq) {
  PyObject* l = PySequence_List(seq.ptr());
  if (!l) throw nb::python_error();
  nb::list items = nb::steal<nb::list>(l);
  const size_t n = nb::len(items);
  if (n > 2) throw ValueError("too many values to unpack (expected 2)");
  if (n < 2)
    throw ValueError("not enough values to unpack (expected 2, got " + std::to_string(n) + ")");
  return {items[0], items[1]};
}

}  // namespace velmora::glue
