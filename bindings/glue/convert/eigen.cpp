/*
 * Checks shapes and moves small matrices and vectors between numpy and Eigen, going through
 * float64 arrays in C order.
 */
#include "glue/convert/eigen.hpp"

#include "base/errors.hpp"
#include "glue/glue.hpp"

namespace velmora::glue {
namespace {
using namespace nb::literals;

nb::object f64_flat(nb::handle a) {
  return nb::module_::import_("numpy")
      .attr("ascontiguousarray")(a, "dtype"_a = "float64")
      .attr("ravel")();
}

}  // namespace

Eigen::Matrix3d mat3(nb::handle a, const char* what) {
  nb::object arr =
      nb::module_::import_("numpy").attr("ascontiguousarray")(a, "dtype"_a = "float64");
  nb::tuple shape = nb::cast<nb::tuple>(arr.attr("shape"));
  // The shape is checked before the cast so that a wrong one gives a ValueError with the
  // argument's name, not a bare cast error.
  if (nb::len(shape) != 2 || nb::cast<long>(shape[0]) != 3 || nb::cast<long>(shape[1]) != 3)
    throw ValueError(std::string(what) + " must be a 3 by 3 array");
  // Mat3R matches numpy's row order; the return converts it to Eigen's column-major default.
  return nb::cast<Mat3R>(arr);
}

Eigen::Vector3d vec3(nb::handle a, const char* what) {
  nb::object arr = f64_flat(a);
  if (nb::len(arr) != 3) throw ValueError(std::string(what) + " must hold three values");
  return nb::cast<Eigen::Vector3d>(arr);
}

nb::object mat3_stack_to_numpy(const std::vector<Eigen::Matrix3d>& Ms) {
  std::vector<double> v;
  v.reserve(Ms.size() * 9);
  // Elements are pushed row by row because M is stored by columns; copying its memory directly
  // would transpose each matrix.
  for (const Eigen::Matrix3d& M : Ms)
    for (int r = 0; r < 3; ++r)
      for (int c = 0; c < 3; ++c) v.push_back(M(r, c));
  return vec_to_numpy(std::move(v), {Ms.size(), 3, 3});
}

}  // namespace velmora::glue
