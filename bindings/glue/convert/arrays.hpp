#pragma once
// numpy arrays taken in as the interpreter would convert them.
#include <nanobind/nanobind.h>

#include <vector>

namespace velmora::glue {

// A C-contiguous array of the dtype, converted from any array-like (one copy at most).
nanobind::object contiguous(nanobind::handle a, const char* dtype);
// Every value of an array-like, flattened, as float64.
std::vector<double> doubles(nanobind::handle a);

}  // namespace velmora::glue
