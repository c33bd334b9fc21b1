/*
 * Array-likes go through numpy's conversion to a fixed dtype and C order before a typed ndarray
 * cast reads them, so lists, strided views and other dtypes reach the same pointer code. The
 * vector functions copy the values out, while the F64Rows functions point into the converted array
 * and hold it in `obj`. In the other direction engine vectors are moved on, not copied.
 */
#include "glue/convert/arrays.hpp"

#include <nanobind/ndarray.h>

#include "base/errors.hpp"
#include "glue/glue.hpp"

namespace velmora::glue {
namespace nb = nanobind;
using namespace nb::literals;

// An array that already fits comes back as it is, so the result may share the caller's memory; a
// scalar becomes one value.
nb::object contiguous(nb::handle a, const char* dtype) {
  return numpy().attr("ascontiguousarray")(a, "dtype"_a = dtype);
}

std::vector<double> doubles(nb::handle a) {
  nb::object arr = numpy().attr("ravel")(contiguous(a, "float64"));
  auto v = nb::cast<nb::ndarray<const double, nb::ndim<1>, nb::c_contig>>(arr);
  return std::vector<double>(v.data(), v.data() + v.shape(0));
}

std::vector<double> doubles_or_none(nb::handle a) {
  return a.is_none() ? std::vector<double>() : doubles(a);
}

std::vector<std::int64_t> int64s(nb::handle a, bool same_kind) {
  nb::object np = numpy(), arr;
  if (same_kind) {
    arr = np.attr("asarray")(a);
    // numpy makes an empty list float64, which the same_kind cast below would refuse.
    if (nb::cast<size_t>(arr.attr("size")) == 0) return {};
    arr = arr.attr("astype")("int64", "casting"_a = "same_kind");
  } else {
    arr = np.attr("asarray")(a, "dtype"_a = np.attr("int64"));
  }
  arr = np.attr("ascontiguousarray")(arr.attr("ravel")());
  auto v = nb::cast<nb::ndarray<const std::int64_t, nb::c_contig>>(arr);
  return std::vector<std::int64_t>(v.data(), v.data() + v.size());
}

std::vector<std::uint8_t> truths(nb::handle a) {
  nb::object np = numpy();
  nb::object o =
      np.attr("ascontiguousarray")(np.attr("asarray")(a, "dtype"_a = np.attr("bool_")).attr("ravel")());
  auto v = nb::cast<nb::ndarray<const bool, nb::c_contig>>(o);
  std::vector<std::uint8_t> out(v.size());
  for (size_t i = 0; i < v.size(); ++i) out[i] = v.data()[i] ? 1 : 0;
  return out;
}

F64Rows f64_rows(nb::handle a, Eigen::Index cols) {
  nb::object np = numpy();
  F64Rows r;
  r.obj = np.attr("ascontiguousarray")(np.attr("asarray")(a, "dtype"_a = np.attr("float64")));
  // Twelve values with cols 3 give 4 rows, whatever their shape was; ten make numpy raise
  // ValueError.
  if (cols > 0) r.obj = r.obj.attr("reshape")(-1, cols);
  auto arr = nb::cast<nb::ndarray<const double, nb::c_contig, nb::device::cpu>>(r.obj);
  r.p = arr.data();
  r.rows = cols > 0 ? (Eigen::Index)arr.shape(0) : (Eigen::Index)arr.size();
  r.cols = cols > 0 ? cols : 1;
  return r;
}

F64Rows f64_matrix(nb::handle a, Eigen::Index cols, const char* what) {
  F64Rows r;
  r.obj = contiguous(a, "float64");
  auto arr = nb::cast<nb::ndarray<const double, nb::c_contig, nb::device::cpu>>(r.obj);
  // The dimension count is tested first, as a flat array has no shape(1).
  if (arr.ndim() != 2 || (Eigen::Index)arr.shape(1) != cols) throw ValueError(what);
  r.p = arr.data();
  r.rows = (Eigen::Index)arr.shape(0);
  r.cols = cols;
  return r;
}

nb::object f64_array(std::vector<double>&& v, std::initializer_list<size_t> shape) {
  if (shape.size() == 0) {
    // Taken before the move, which may leave `v` empty.
    const size_t n = v.size();
    return vec_to_numpy(std::move(v), {n});
  }
  return vec_to_numpy(std::move(v), shape);
}

nb::object i64_array(std::vector<std::int64_t>&& v) {
  const size_t n = v.size();
  return vec_to_numpy(std::move(v), {n});
}

nb::object mask_array(std::vector<std::uint8_t>&& v) {
  // The array borrows this vector's bytes, and the capsule deletes it once no array needs it.
  // Bytes must be 0 or 1 to be read as bools.
  auto* heap = new std::vector<std::uint8_t>(std::move(v));
  nb::capsule owner(heap, [](void* p) noexcept { delete static_cast<std::vector<std::uint8_t>*>(p); });
  size_t shape[1] = {heap->size()};
  return nb::cast(
      nb::ndarray<nb::numpy, bool>(reinterpret_cast<bool*>(heap->data()), 1, shape, owner));
}

}  // namespace velmora::glue
