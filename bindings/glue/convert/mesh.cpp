/*
 * Turns meshes and texture results into numpy arrays and dictionaries, and back. Face indices are
 * checked and narrowed on the way in, and mesh matrices are copied on the way out. texture_py and
 * texture_of work over the same keys, though texture_of does not read back seconds or labels_used.
 */
#include "glue/convert/mesh.hpp"

#include <nanobind/eigen/dense.h>

#include <climits>
#include <vector>

#include "glue/convert/depth.hpp"
#include "glue/glue.hpp"

namespace velmora::glue {

namespace nb = nanobind;

meshing::Faces faces32_of(nb::handle F) {
  nb::object a = nb::module_::import_("numpy").attr("asarray")(F);
  // An empty array of any shape, such as (0,), becomes a 0 by 3 matrix.
  if (nb::cast<size_t>(a.attr("size")) == 0) return meshing::Faces(0, 3);
  const std::vector<std::int64_t> v = int64s(a);
  if (v.size() % 3 != 0) throw ValueError("F must have shape (m, 3)");
  meshing::Faces out((Eigen::Index)(v.size() / 3), 3);
  for (size_t i = 0; i < v.size(); ++i) {
    // Checked before the cast, as 2147483648 would wrap to -2147483648.
    if (v[i] < INT32_MIN || v[i] > INT32_MAX) throw ValueError("a face index beyond int32");
    out.data()[i] = (std::int32_t)v[i];
  }
  return out;
}

// The array takes over a temporary copy, so it does not depend on V staying alive.
nb::object verts_py(const meshing::Verts& V) { return nb::cast(meshing::Verts(V)); }
nb::object faces_py(const meshing::Faces& F) { return nb::cast(meshing::Faces(F)); }
nb::object colours_py(const meshing::Colors& C) { return nb::cast(meshing::Colors(C)); }
nb::object normals_py(const meshing::Normals& N) { return nb::cast(meshing::Normals(N)); }

nb::object texture_py(texturing::TextureResult r, const std::string& vdtype) {
  // Read before page_of_face is moved out. uv has one row per face corner, so 2 faces give a (6,
  // 2) array.
  const size_t m = r.page_of_face.size();
  nb::dict d;
  nb::object pos = nb::cast(std::move(r.pos));
  if (vdtype != "float64") pos = pos.attr("astype")(vdtype.c_str());
  d["pos"] = pos;
  d["uv"] = vec_to_numpy(std::move(r.uv), {3 * m, 2});
  d["page_of_face"] = vec_to_numpy(std::move(r.page_of_face), {m});
  nb::list pages;
  for (const cv::Mat& p : r.pages) pages.append(mat_to_numpy(p));
  d["pages"] = pages;
  d["n_untextured"] = r.n_untextured;
  d["n_patched"] = r.n_patched;
  d["seconds"] = r.seconds;
  d["labels_used"] = r.labels_used;
  d["face_order"] = vec_to_numpy(std::move(r.face_order), {m});
  d["scale"] = r.scale;
  return d;
}

texturing::TextureResult texture_of(nb::handle t) {
  texturing::TextureResult r;
  r.pos = mesh_rows<texturing::Vertices>(t["pos"], "float64", "pos");
  nb::object uv = contiguous(t["uv"], "float32");
  auto ua = nb::cast<nb::ndarray<const float, nb::c_contig, nb::device::cpu>>(uv);
  r.uv.assign(ua.data(), ua.data() + ua.size());
  for (std::int64_t x : int64s(t["page_of_face"])) r.page_of_face.push_back((std::int32_t)x);
  for (nb::handle p : t["pages"]) r.pages.push_back(owned_mat(p, "uint8"));
  // Keys read through get may be missing, while those subscripted above must exist. None counts as
  // 0 for n_patched and as 1.0 for scale.
  nb::object get = t.attr("get");
  r.n_untextured = py_index(get("n_untextured", 0));
  nb::object np_ = get("n_patched", 0);
  r.n_patched = np_.is_none() ? 0 : py_index(np_);
  nb::object fo = get("face_order", nb::none());
  if (!fo.is_none()) r.face_order = int64s(fo);
  nb::object sc = get("scale", 1.0);
  r.scale = sc.is_none() ? 1.0 : py_float(sc);
  return r;
}

}  // namespace velmora::glue
