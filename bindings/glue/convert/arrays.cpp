#include "glue/convert/arrays.hpp"

#include <nanobind/ndarray.h>

namespace velmora::glue {
namespace nb = nanobind;
using namespace nb::literals;

nb::object contiguous(nb::handle a, const char* dtype) {
  return nb::module_::import_("numpy").attr("ascontiguousarray")(a, "dtype"_a = dtype);
}

std::vector<double> doubles(nb::handle a) {
  nb::object arr = nb::module_::import_("numpy").attr("ravel")(contiguous(a, "float64"));
  auto v = nb::cast<nb::ndarray<const double, nb::ndim<1>, nb::c_contig>>(arr);
  return std::vector<double>(v.data(), v.data() + v.shape(0));
}

}  // namespace velmora::glue
