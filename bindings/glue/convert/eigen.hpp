#pragma once
// 3 x 3 matrices and 3-vectors between numpy and Eigen, through nanobind's Eigen casters.
// A matrix is any array-like of shape (3, 3), a vector any array-like of three numbers
// (of any shape), as numpy reads them; results are new C-ordered float64 arrays.
#include <nanobind/eigen/dense.h>
#include <nanobind/nanobind.h>

#include <Eigen/Core>
#include <string>
#include <vector>

namespace velmora::glue {
namespace nb = nanobind;

using Mat3R = Eigen::Matrix<double, 3, 3, Eigen::RowMajor>;

// ValueError naming `what` for anything else.
Eigen::Matrix3d mat3(nb::handle a, const char* what = "matrix");
Eigen::Vector3d vec3(nb::handle a, const char* what = "vector");

inline nb::object mat3_to_numpy(const Eigen::Matrix3d& M) { return nb::cast(Mat3R(M)); }
inline nb::object vec3_to_numpy(const Eigen::Vector3d& v) { return nb::cast(Eigen::Vector3d(v)); }
// A stack of matrices as a new (n, 3, 3) array.
nb::object mat3_stack_to_numpy(const std::vector<Eigen::Matrix3d>& Ms);

}  // namespace velmora::glue
