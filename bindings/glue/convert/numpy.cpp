/*
 * Calls numpy through its module object or through the array's own attributes, so numpy's
 * conversion rules and errors apply unchanged. Results stay Python objects or become plain C++
 * values. The two grid tests build on ndim() and dtype_name(), which need an object with those
 * attributes; is_writable_grid tests the type first and so answers false for a list.
 */
#include "glue/convert/numpy.hpp"

#include <nanobind/stl/string.h>

#include "glue/glue.hpp"

namespace velmora::glue {
using namespace nb::literals;

nb::object array(nb::handle v) { return numpy().attr("array")(v); }
nb::object array(nb::handle v, const char* dtype) {
  return numpy().attr("array")(v, "dtype"_a = dtype);
}
nb::object asarray(nb::handle a) { return numpy().attr("asarray")(a); }
nb::object asarray(nb::handle a, const char* dtype) {
  return numpy().attr("asarray")(a, "dtype"_a = dtype);
}
nb::object ascontiguous(nb::handle a) { return numpy().attr("ascontiguousarray")(a); }
nb::object astype(nb::handle a, const char* dtype) { return a.attr("astype")(dtype); }
nb::object ravel(nb::handle a) { return numpy().attr("ravel")(a); }

std::string dtype_name(nb::handle a) {
  // PyObject_Str returns a new reference, which steal takes over without adding a count; null
  // means an exception is pending.
  nb::object s = nb::steal(PyObject_Str(a.attr("dtype").ptr()));
  if (!s.is_valid()) throw nb::python_error();
  return nb::cast<std::string>(s);
}
long long ndim(nb::handle a) { return py_index(a.attr("ndim")); }
long long nbytes(nb::handle a) { return nb::cast<long long>(a.attr("nbytes")); }
long long size(nb::handle a) { return nb::cast<long long>(numpy().attr("size")(a)); }
bool same_shape(nb::handle a, nb::handle b) { return a.attr("shape").equal(b.attr("shape")); }
bool is_grid(nb::handle a, const char* dtype) {
  // The dtype is compared as text, so byte order counts: on a little-endian machine a swapped
  // float32 prints as ">f4" and does not match "float32".
  return ndim(a) == 2 && dtype_name(a) == dtype;
}
bool is_writable_grid(nb::handle a, const char* dtype) {
  if (PyObject_IsInstance(a.ptr(), numpy().attr("ndarray").ptr()) != 1) return false;
  nb::object flags = a.attr("flags");
  return dtype_name(a) == dtype && py_truth(flags.attr("c_contiguous")) &&
         py_truth(flags.attr("writeable")) && ndim(a) == 2;
}

}  // namespace velmora::glue
