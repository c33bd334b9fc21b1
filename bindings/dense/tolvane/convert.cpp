// Matrices, points and index sets between numpy and the engine.
#include <nanobind/ndarray.h>

#include "base/errors.hpp"
#include "binding.hpp"

namespace velmora::tolvane_py {

using namespace nb::literals;

// Turns array-likes into the engine's matrices, point sets and index lists. The numeric
// conversions go through arr_of, which yields contiguous float64 data plus the Python object that
// owns it, so the pointer is valid only while that Arr lives. The callers check the element count
// and then copy the values out.
Arr arr_of(nb::handle x) {
  Arr a;
  a.keep = numpy().attr("ascontiguousarray")(x, "dtype"_a = "float64");
  auto v = nb::cast<nb::ndarray<const double, nb::c_contig, nb::device::cpu>>(a.keep);
  a.p = v.data();
  for (size_t d = 0; d < v.ndim(); ++d) a.shape.push_back(v.shape(d));
  return a;
}

tv::Mat3 mat3_of(nb::handle x) {
  Arr a = arr_of(x);
  // Only the count is checked, so a flat array of nine also passes and is read row by row.
  if (a.size() != 9) throw ValueError("expected a 3 x 3 matrix");
  tv::Mat3 m;
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) m(r, c) = a.p[3 * r + c];
  return m;
}

tv::Vec3 vec3_of(nb::handle x) {
  Arr a = arr_of(x);
  if (a.size() != 3) throw ValueError("expected a 3-vector");
  return {a.p[0], a.p[1], a.p[2]};
}

std::vector<tv::Mat3> mat3_list(nb::handle seq) {
  std::vector<tv::Mat3> out;
  for (nb::handle h : seq) out.push_back(mat3_of(h));
  return out;
}

std::vector<tv::Vec3> vec3_list(nb::handle seq) {
  std::vector<tv::Vec3> out;
  for (nb::handle h : seq) out.push_back(vec3_of(h));
  return out;
}

tv::Points3 points3_of(nb::handle x) {
  Arr a = arr_of(x);
  // A flat array of 6 values makes two points, but a (3, 2) array is refused although its size
  // also divides by 3.
  if (a.size() % 3 != 0 || (a.shape.size() == 2 && a.shape[1] != 3))
    throw ValueError("expected an (n, 3) array");
  tv::Points3 P((Eigen::Index)(a.size() / 3), 3);
  std::copy(a.p, a.p + a.size(), P.data());
  return P;
}

tv::Points2d points2_of(nb::handle x) {
  if (x.is_none()) return tv::Points2d(0, 2);
  Arr a = arr_of(x);
  if (a.size() % 2 != 0 || (a.shape.size() == 2 && a.shape[1] != 2))
    throw ValueError("expected an (n, 2) array");
  tv::Points2d P((Eigen::Index)(a.size() / 2), 2);
  std::copy(a.p, a.p + a.size(), P.data());
  return P;
}

std::vector<int> int_list(nb::handle seq) {
  std::vector<int> out;
  for (nb::handle h : seq) out.push_back((int)glue::py_index(h));
  return out;
}

tv::RegSet reg_of(nb::handle seq) {
  tv::RegSet s;
  for (nb::handle h : seq) s.insert((int)glue::py_index(h));
  return s;
}

std::vector<tv::Points2d> keys_of_feats(nb::handle feats) {
  std::vector<tv::Points2d> out;
  for (nb::handle f : feats) {
    if (f.is_none()) {
      // A None entry still adds an empty set, so output positions stay equal to those in the
      // features list.
      out.emplace_back(0, 2);
      continue;
    }
    out.push_back(points2_of(f[0]));
  }
  return out;
}

nb::object doubles_py(const std::vector<double>& v) {
  // vec_to_numpy takes over the vector it is given, so a copy is handed over and the caller's
  // stays intact.
  std::vector<double> c = v;
  return glue::vec_to_numpy(std::move(c), {v.size()});
}

}  // namespace velmora::tolvane_py
