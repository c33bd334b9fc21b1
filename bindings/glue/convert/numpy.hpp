#pragma once
// numpy's own array operations as the bindings call them on values handed in or out:
// asarray with or without a dtype, astype, the dtype's name, the number of dimensions and
// the shape test. Each is exactly the numpy call it names.
#include <nanobind/nanobind.h>

#include <string>

namespace velmora::glue {
namespace nb = nanobind;

// numpy.array(v) and numpy.array(v, dtype=dtype): a new array (a 0-d one of a scalar).
nb::object array(nb::handle v);
nb::object array(nb::handle v, const char* dtype);
// numpy.asarray(a) and numpy.asarray(a, dtype=dtype).
nb::object asarray(nb::handle a);
nb::object asarray(nb::handle a, const char* dtype);
// numpy.ascontiguousarray(a), of the array's own dtype.
nb::object ascontiguous(nb::handle a);
// a.astype(dtype) of an array.
nb::object astype(nb::handle a, const char* dtype);
// numpy.ravel(a).
nb::object ravel(nb::handle a);
// str(a.dtype), a.ndim and a.nbytes of an array.
std::string dtype_name(nb::handle a);
long long ndim(nb::handle a);
long long nbytes(nb::handle a);
// numpy.size(a): the number of values of an array-like.
long long size(nb::handle a);
// a.shape == b.shape.
bool same_shape(nb::handle a, nb::handle b);
// A 2-D array of the dtype.
bool is_grid(nb::handle a, const char* dtype);
// A numpy array of the dtype, 2-D, C-contiguous and writeable: a grid the engine may
// write into in place.
bool is_writable_grid(nb::handle a, const char* dtype);

}  // namespace velmora::glue
