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

std::vector<nb::object> unpack(nb::handle seq, size_t n) {
  std::vector<nb::object> out;
  for (nb::handle v : seq) {
    if (out.size() == n)
      throw ValueError("too many values to unpack (expected " + std::to_string(n) + ")");
    out.push_back(nb::borrow(v));
  }
  if (out.size() < n)
    throw ValueError("not enough values to unpack (expected " + std::to_string(n) + ", got " +
                     std::to_string(out.size()) + ")");
  return out;
}

}  // namespace velmora::glue
