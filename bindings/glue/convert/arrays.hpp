#pragma once
// numpy arrays taken in as the interpreter would convert them, and engine vectors and
// row matrices handed back as new numpy arrays.
#include <nanobind/nanobind.h>

#include <cstdint>
#include <initializer_list>
#include <vector>

#include <Eigen/Core>

namespace velmora::glue {

// A C-contiguous array of the dtype, converted from any array-like (one copy at most).
nanobind::object contiguous(nanobind::handle a, const char* dtype);
// Every value of an array-like, flattened, as float64.
std::vector<double> doubles(nanobind::handle a);
// The same where None stands for no values (an empty vector).
std::vector<double> doubles_or_none(nanobind::handle a);
// Every value flattened as int64: numpy's conversion (floats truncated), or with
// `same_kind` only integers and truth values (TypeError otherwise; an empty array of any
// kind gives nothing).
std::vector<std::int64_t> int64s(nanobind::handle a, bool same_kind = false);
// Every value flattened as a truth value (numpy's bool conversion), as 0 and 1.
std::vector<std::uint8_t> truths(nanobind::handle a);

// A float64 view of an array-like as rows of `cols` (reshaped to (-1, cols); cols 0: the
// array flattened, one column); `obj` owns the memory.
struct F64Rows {
  nanobind::object obj;
  const double* p = nullptr;
  Eigen::Index rows = 0;
  Eigen::Index cols = 0;
  template <int C>
  Eigen::Map<const Eigen::Matrix<double, Eigen::Dynamic, C, Eigen::RowMajor>> map() const {
    return {p, rows, C};
  }
};
F64Rows f64_rows(nanobind::handle a, Eigen::Index cols);
// The same of an array-like that must have exactly two dimensions and `cols` columns
// (ValueError with `what` otherwise); not reshaped.
F64Rows f64_matrix(nanobind::handle a, Eigen::Index cols, const char* what);
// The rows copied into an owned matrix (None: no rows).
template <int C>
Eigen::Matrix<double, Eigen::Dynamic, C, Eigen::RowMajor> rows_of(nanobind::handle a) {
  if (a.is_none()) return Eigen::Matrix<double, Eigen::Dynamic, C, Eigen::RowMajor>(0, C);
  return f64_rows(a, C).template map<C>();
}

// New numpy arrays: float64 of the shape (default: one dimension), a row-major Eigen
// matrix as (rows, cols), an int64 vector, a truth mask as numpy bools.
nanobind::object f64_array(std::vector<double>&& v, std::initializer_list<size_t> shape = {});
nanobind::object i64_array(std::vector<std::int64_t>&& v);
nanobind::object mask_array(std::vector<std::uint8_t>&& v);
// A float64 array of an Eigen vector's or row-major matrix's values in storage order (one
// dimension unless a shape is given).
template <class M>
nanobind::object flat_array(const M& m, std::initializer_list<size_t> shape = {}) {
  return f64_array(std::vector<double>(m.data(), m.data() + m.size()), shape);
}
template <class M>
nanobind::object rows_array(const M& a) {
  std::vector<double> v((size_t)a.size());
  for (Eigen::Index i = 0; i < a.rows(); ++i)
    for (Eigen::Index c = 0; c < a.cols(); ++c) v[(size_t)(i * a.cols() + c)] = a(i, c);
  return f64_array(std::move(v), {(size_t)a.rows(), (size_t)a.cols()});
}

}  // namespace velmora::glue
