/*
 * Turns the Python values of the mosaics into engine values and back. Array inputs pass through
 * contiguous(), which settles dtype and layout, before their shapes are tested and their values
 * read. Results for Python are built as new tuples and lists, whereas items read from Python hold
 * cv::Mat views over numpy memory. The caller's `keep` vector therefore has to outlive the items.
 */
#include "glue/convert/mosaic.hpp"

#include <string>

#include "base/errors.hpp"
#include "glue/convert/arrays.hpp"
#include "glue/convert/numpy.hpp"
#include "glue/glue.hpp"

namespace velmora::glue {

Eigen::Matrix2d map_matrix(nb::handle L) {
  nb::object a = contiguous(L, "float64");
  if (ndim(a) != 2 || size(a) != 4) throw nb::value_error("L must be a 2 x 2 array");
  Eigen::Matrix2d M;
  for (int r = 0; r < 2; ++r)
    for (int c = 0; c < 2; ++c) M(r, c) = py_float(a[nb::make_tuple(r, c)]);
  return M;
}

Eigen::Vector2d map_offset(nb::handle t) {
  // Flattening first lets t be a flat pair, a row or a column: shapes (2,), (1, 2) and (2, 1) all
  // give two numbers.
  nb::object a = ravel(contiguous(t, "float64"));
  if (nb::len(a) != 2) throw nb::value_error("t must hold two numbers");
  return {py_float(a[0]), py_float(a[1])};
}

nb::object map_transform_py(const brasken::MapTransform& T) {
  // Eigen stores matrices by columns unless told otherwise, while numpy reads the four values by
  // rows. The row-major copy keeps [[1, 2], [3, 4]] from arriving as [[1, 3], [2, 4]].
  const Eigen::Matrix<double, 2, 2, Eigen::RowMajor> L = T.L;
  return nb::make_tuple(vec_to_numpy(std::vector<double>(L.data(), L.data() + 4), {2, 2}),
                        vec_to_numpy(std::vector<double>{T.t[0], T.t[1]}, {2}));
}

cv::Mat held_mat(nb::handle obj, const char* dtype, std::vector<nb::object>& keep) {
  nb::object a = contiguous(obj, dtype);
  if (!py_truth(a.attr("flags").attr("writeable"))) a = a.attr("copy")();
  if (std::string(dtype) == "bool") a = a.attr("view")("uint8");
  // `keep` gets the array as it stands after copy and view, since that is the buffer the Mat
  // points into.
  keep.push_back(a);
  return mat_view(a);
}

radiometry::Items items_from_py(nb::handle items, std::vector<nb::object>& keep) {
  radiometry::Items out;
  for (nb::handle it : items) {
    if (it.is_none()) {
      // None keeps its place as an empty item, so positions in the result match those in the list.
      out.emplace_back();
      continue;
    }
    nb::object r0 = it["r0"], c0 = it["c0"], rgb = it["rgb"], ok = it["ok"], rr = it["rr"];
    radiometry::Item x;
    x.r0 = py_index(r0);
    x.c0 = py_index(c0);
    x.rgb = held_mat(rgb, "float32", keep);
    x.ok = held_mat(ok, "bool", keep);
    x.rr = held_mat(rr, "float32", keep);
    if (x.rgb.channels() != 3 || x.ok.channels() != 1 ||
        (x.rr.channels() != 1 && x.rr.channels() != 3))
      throw ValueError("an item holds rgb (h, w, 3), ok (h, w) and rr (h, w) or (h, w, 3)");
    if (x.rgb.size() != x.ok.size() || x.rr.size() != x.ok.size())
      throw ValueError("an item's rgb, ok and rr differ in their first two dimensions");
    out.push_back(std::move(x));
  }
  return out;
}

nb::object weight_windows_py(const std::vector<seams::WeightWindow>& wins) {
  nb::list out;
  for (const auto& w : wins) out.append(nb::make_tuple(w.r0, w.c0, mat_to_numpy(w.weights)));
  return out;
}

}  // namespace velmora::glue
