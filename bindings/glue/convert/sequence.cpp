#include "glue/convert/sequence.hpp"

#include <string>

#include "base/errors.hpp"

namespace velmora::glue {

nb::list unpack(nb::handle seq, size_t n) {
  PyObject* l = PySequence_List(seq.ptr());
  if (!l) throw nb::python_error();
  nb::list items = nb::steal<nb::list>(l);
  const size_t got = nb::len(items);
  const std::string want = std::to_string(n);
  if (got > n) throw ValueError("too many values to unpack (expected " + want + ")");
  if (got < n)
    throw ValueError("not enough values to unpack (expected " + want + ", got " +
                     std::to_string(got) + ")");
  return items;
}

std::pair<nb::object, nb::object> unpack_pair(nb::handle seq) {
  nb::list items = unpack(seq, 2);
  return {items[0], items[1]};
}

}  // namespace velmora::glue
