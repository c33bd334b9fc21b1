#pragma once
// numpy arrays to and from the engine's NpyArray (any dtype the .npz code supports,
// unicode text included), and .npz archives to and from ordered dicts.
#include <nanobind/nanobind.h>

#include "base/npz.hpp"

namespace velmora::glue {
namespace nb = nanobind;

// A numpy array that takes over the array's bytes (no copy), in C order.
nb::object npy_to_numpy(NpyArray&& a);
// Any array-like to an NpyArray (one copy); a Fortran-ordered array stays Fortran-ordered.
// ValueError for object arrays and dtypes the archives do not hold.
NpyArray numpy_to_npy(nb::handle obj);

// Archive members to a dict in member order, and a mapping's items to archive members.
nb::dict npz_to_dict(NpzArchive&& archive);
NpzArchive dict_to_npz(nb::handle mapping);

}  // namespace velmora::glue
