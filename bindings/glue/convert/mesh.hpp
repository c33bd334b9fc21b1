#pragma once
// Meshes and texture results between numpy and the engine: (n, 3) rows of a given
// element type, int32 faces, and the texture result dictionary texturing's writers read.
#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>

#include <algorithm>
#include <string>

#include "base/errors.hpp"
#include "dense/texturing/texture.hpp"
#include "glue/convert/arrays.hpp"
#include "platform/meshing/mesh.hpp"

namespace velmora::glue {

// (n, 3) rows of `dtype` copied into an Eigen matrix; None or an empty array-like gives
// none, any other shape a ValueError naming `what`.
template <class M>
M mesh_rows(nanobind::handle a, const char* dtype, const char* what) {
  namespace nb = nanobind;
  using T = typename M::Scalar;
  if (a.is_none()) return M(0, 3);
  nb::object c = contiguous(a, dtype);
  auto arr = nb::cast<nb::ndarray<const T, nb::c_contig, nb::device::cpu>>(c);
  if (arr.size() == 0) return M(0, 3);
  if (arr.ndim() != 2 || arr.shape(1) != 3)
    throw ValueError(std::string(what) + " must have shape (n, 3), not " +
                     nb::cast<std::string>(nb::repr(c.attr("shape"))));
  M out((Eigen::Index)arr.shape(0), 3);
  std::copy(arr.data(), arr.data() + out.size(), out.data());
  return out;
}

// The same where None, too, is a ValueError naming `what` (an empty array-like still gives
// no rows).
template <class M>
M typed_rows(nanobind::handle a, const char* dtype, const char* what) {
  // numpy reads None as a 0-d float array, which has no rows of three (or refuses it).
  if (a.is_none()) {
    contiguous(a, dtype);
    throw ValueError(std::string(what) + " must have shape (n, 3), not ()");
  }
  return mesh_rows<M>(a, dtype, what);
}

// (n, 3) rows of `dtype` read where they lie: the array (converted when it is not one
// already) is held in `keep` while the rows are used; an empty 1-D array-like is no rows.
// Any other shape is a ValueError "<what> must have shape (n, 3)", followed by ", not
// <shape>" with `show_shape`.
template <class T>
using RowsRef = Eigen::Map<const Eigen::Matrix<T, Eigen::Dynamic, 3, Eigen::RowMajor>>;
template <class T>
RowsRef<T> rows_ref(nanobind::handle a, const char* dtype, const char* what, nanobind::object& keep,
                    bool show_shape = true) {
  namespace nb = nanobind;
  keep = contiguous(a, dtype);
  nb::tuple shape = nb::cast<nb::tuple>(keep.attr("shape"));
  if (shape.size() != 2 || nb::cast<long long>(shape[1]) != 3) {
    if (shape.size() == 1 && nb::cast<long long>(shape[0]) == 0) return {nullptr, 0, 3};
    std::string msg = std::string(what) + " must have shape (n, 3)";
    if (show_shape) msg += ", not " + nb::cast<std::string>(nb::repr(shape));
    throw ValueError(msg);
  }
  auto arr = nb::cast<nb::ndarray<const T, nb::ndim<2>, nb::c_contig>>(keep);
  return {arr.data(), (Eigen::Index)arr.shape(0), 3};
}

// Faces as int32 rows: ValueError for an index beyond int32 or a count not of threes.
meshing::Faces faces32_of(nanobind::handle F);

// New arrays of the engine's rows, in their own element type.
nanobind::object verts_py(const meshing::Verts& V);
nanobind::object faces_py(const meshing::Faces& F);
nanobind::object colours_py(const meshing::Colors& C);
nanobind::object normals_py(const meshing::Normals& N);

// A texture result as texturing's dictionary (pos, uv, page_of_face, pages, n_untextured,
// n_patched, seconds, labels_used, face_order, scale; pos in the float dtype `vdtype`),
// and back.
nanobind::object texture_py(texturing::TextureResult r, const std::string& vdtype = "float64");
texturing::TextureResult texture_of(nanobind::handle t);

}  // namespace velmora::glue
