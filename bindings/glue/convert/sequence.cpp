/*
 * Runs Python's list, tuple, dict, membership and unpacking operations through the interpreter's C
 * API, so objects behave here as they do in Python code. New references are taken over with
 * nb::steal, which adds no count, and a pending exception travels on as nb::python_error. Of the
 * two unpackers, unpack collects everything before it counts, while unpack_n counts as it draws.
 */
#include "glue/convert/sequence.hpp"

#include <nanobind/stl/string.h>

#include <string>

#include "base/errors.hpp"

namespace velmora::glue {

nb::list py_list(nb::handle it) {
  PyObject* l = PySequence_List(it.ptr());
  if (!l) throw nb::python_error();
  return nb::steal<nb::list>(l);
}

nb::tuple py_tuple(nb::handle it) {
  PyObject* t = PySequence_Tuple(it.ptr());
  if (!t) throw nb::python_error();
  return nb::steal<nb::tuple>(t);
}

nb::dict py_dict(nb::handle m) {
  PyObject* d = PyObject_CallOneArg((PyObject*)&PyDict_Type, m.ptr());
  if (!d) throw nb::python_error();
  return nb::steal<nb::dict>(d);
}

bool has_key(nb::handle d, const char* k) {
  // The answer is 1, 0 or -1, and -1 means that the lookup raised, not that the key is absent.
  const int r = PySequence_Contains(d.ptr(), nb::str(k).ptr());
  if (r < 0) throw nb::python_error();
  return r == 1;
}

nb::object loaded_module(const char* name) {
  PyObject* m = PyImport_GetModule(nb::str(name).ptr());
  if (!m) {
    // Null stands both for a module that is not loaded and for a failed lookup; only the failure
    // leaves an error set.
    if (PyErr_Occurred()) throw nb::python_error();
    return nb::none();
  }
  return nb::steal(m);
}

nb::list unpack(nb::handle seq, size_t n) {
  // The iterable is read to its end before its items are counted, so it has to be finite, unlike
  // in unpack_n.
  nb::list items = py_list(seq);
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

std::vector<nb::object> unpack_n(nb::handle x, size_t n) {
  nb::object it = nb::steal(PyObject_GetIter(x.ptr()));
  if (!it.is_valid()) {
    // The pending Python error has to go before a C++ exception with the unpacking message takes
    // its place.
    PyErr_Clear();
    throw TypeError("cannot unpack non-iterable " +
                    nb::cast<std::string>(nb::handle((PyObject*)Py_TYPE(x.ptr())).attr("__name__")) +
                    " object");
  }
  std::vector<nb::object> out;
  while (true) {
    nb::object v = nb::steal(PyIter_Next(it.ptr()));
    if (!v.is_valid()) {
      // PyIter_Next returns null at the end and on failure alike, and only the error indicator
      // tells them apart.
      if (PyErr_Occurred()) throw nb::python_error();
      break;
    }
    // Tested before storing: with n = 2 the third item raises, and nothing after it is drawn from
    // the iterator.
    if (out.size() == n)
      throw ValueError("too many values to unpack (expected " + std::to_string(n) + ")");
    out.push_back(v);
  }
  if (out.size() < n)
    throw ValueError("not enough values to unpack (expected " + std::to_string(n) + ", got " +
                     std::to_string(out.size()) + ")");
  return out;
}

nb::list items_of(nb::handle d) { return py_list(d.attr("items")()); }

}  // namespace velmora::glue
