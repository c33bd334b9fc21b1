#pragma once
// numpy arrays as OpenCV matrices the engine keeps, and back: an owned copy of a given
// type, a view that holds its array, and a matrix handed out as a new array.
#include <nanobind/nanobind.h>

#include <opencv2/core.hpp>

namespace velmora::glue {
namespace nb = nanobind;

// A copy the engine may keep: any array-like made C-contiguous of `dtype` (null: of its
// own type), copied.
cv::Mat owned_mat(nb::handle a, const char* dtype);
// A view of a C-contiguous array that holds the array: the array is released under the
// interpreter lock, from whichever thread drops the view's last reference.
cv::Mat held_view(nb::object array);
// The matrix as a new array (raveled with `vector`); None when it is empty.
nb::object mat_or_none(const cv::Mat& m, bool vector = false);

}  // namespace velmora::glue
