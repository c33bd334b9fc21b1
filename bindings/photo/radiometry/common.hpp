#pragma once
// Shared by the radiometry binding's files: the settings table and the conversions of
// items, arrays and numbers with Python's own rules.
#include <optional>

#include "glue/glue.hpp"
#include "photo/radiometry/settings.hpp"

namespace velmora::radiometry_py {
namespace nb = nanobind;
using namespace velmora::radiometry;

Settings settings();

// numpy, imported at load.
nb::handle np();

// A C-contiguous array of the given numpy dtype name ("float32", "bool" ...), converted
// only when needed; `keep` holds it while the returned view is used. Bool arrays are
// viewed as uint8.
cv::Mat as_mat(nb::handle obj, const char* dtype, std::vector<nb::object>& keep);
// Python's float(x) and operator.index(x).

// The items list as engine items (views of the arrays; `keep` owns the conversions).
Items to_items(nb::handle items, std::vector<nb::object>& keep);
// Boxes of the items: only r0, c0 and the shape of ok are read.
Boxes to_boxes_of_items(nb::handle items);
// A boxes list as given by a caller: tuples (r0, c0, r1, c1) or None.
Boxes to_boxes(nb::handle boxes);

nb::object mask_to_numpy(const cv::Mat& m);

// A C-contiguous buffer of a numpy array (held while the object lives).
class Buffer {
 public:
  Buffer(nb::handle array, bool writable);
  ~Buffer();
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;
  void* data() const { return b_.buf; }
  size_t bytes() const { return (size_t)b_.len; }

 private:
  Py_buffer b_{};
};
// The values of an array as doubles or int64 (converted by numpy first).
std::vector<double> to_doubles(nb::handle x);
std::vector<long long> to_int64s(nb::handle x);

void bind_correct(nb::module_& m);
void bind_sampling(nb::module_& m);
void bind_solve(nb::module_& m);
void bind_blend(nb::module_& m);

}  // namespace velmora::radiometry_py
