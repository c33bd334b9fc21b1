// The Python objects a run hands to the steps a host replaced, and what those steps give
// back: object records, meshes, clouds, depth sets, texture results and the scan's
// result dictionary.
#include <nanobind/ndarray.h>
#include <nanobind/stl/string.h>

#include <cstring>
#include <optional>

#include "base/errors.hpp"
#include "binding.hpp"
#include "dense/tolvane/object_run.hpp"
#include "glue/convert/arrays.hpp"
#include "glue/convert/depth.hpp"
#include "glue/convert/eigen.hpp"
#include "glue/convert/numpy.hpp"
#include "glue/convert/records.hpp"
#include "glue/convert/sequence.hpp"
#include "glue/convert/mesh.hpp"
#include "glue/host.hpp"

namespace velmora::tolvane_py {

using namespace nb::literals;

// ---------------------------------------------------------------- plain containers

bool is_path_like(nb::handle x) {
  // Strings are tested first because str has no __fspath__ and would fail the PathLike test. A
  // bytes object fails both tests, so run would treat it as a list of photographs.
  if (nb::isinstance<nb::str>(x)) return true;
  nb::object path_like = nb::module_::import_("os").attr("PathLike");
  const int r = PyObject_IsInstance(x.ptr(), path_like.ptr());
  // A result of -1 means that the check itself raised; the pending Python error is passed on
  // instead of being read as true.
  if (r < 0) throw nb::python_error();
  return r == 1;
}

nb::object to_path(nb::handle x) { return nb::module_::import_("pathlib").attr("Path")(x); }

nb::object path_py(const std::string& p) { return to_path(glue::fs_decode(p)); }

std::set<std::string> text_set(nb::handle it) {
  std::set<std::string> out;
  for (nb::handle e : it) out.insert(nb::cast<std::string>(nb::str(e)));
  return out;
}

// Builds the photo list with one entry per converted file. Where same[i] is set the caller's own
// object is reused, so a Path stays a Path; other entries become decoded text. An invalid handle
// counts as length 0, which makes every entry text.
nb::list converted_files_py(nb::handle given, const std::vector<std::string>& files,
                            const std::vector<std::string>& done) {
  nb::list l;
  const size_t n = given.is_valid() ? nb::len(given) : 0;
  const std::vector<bool> same = tv::passed_through(files, done);
  for (size_t i = 0; i < done.size(); ++i)
    l.append(i < n && same[i] ? nb::object(given[nb::int_(i)]) : glue::fs_decode(done[i]));
  return l;
}

nb::list paths_py(const std::vector<std::string>& v) {
  nb::list l;
  for (const std::string& s : v) l.append(glue::fs_decode(s));
  return l;
}

std::vector<std::string> paths_of(nb::handle seq) {
  std::vector<std::string> out;
  for (nb::handle x : seq) out.push_back(glue::fs_path(x));
  return out;
}

// ---------------------------------------------------------------- records

nb::object record_py(const tv::ObjectRecord& r, nb::handle cls, bool with_obs) {
  // The arrays in this local value are moved into numpy below, so the sizes are taken first: a
  // moved vector no longer reports its length. X and k must be present, while nobs and ang may be
  // missing.
  tv::RecordArrays a = tv::record_arrays(r);
  const size_t n = a.paths.size(), m = a.X->size() / 3, nk = a.k->size();
  const bool obs = with_obs && a.nobs && a.ang;
  const size_t p = obs ? a.nobs->size() : 0, q = obs ? a.ang->size() : 0;
  // The fields in the archive's order; nobs and ang only with both.
  const std::pair<const char*, nb::object> fields[] = {
      {"R", glue::vec_to_numpy(std::move(a.R), {n, 3, 3})},
      {"C", glue::vec_to_numpy(std::move(a.C), {n, 3})},
      {"f", glue::vec_to_numpy(std::move(a.f), {n})},
      {"K", glue::vec_to_numpy(std::move(a.K), {n, 3, 3})},
      {"X", glue::vec_to_numpy(std::move(*a.X), {m, 3})},
      {"k", glue::vec_to_numpy(std::move(*a.k), {nk})},
      {"paths", paths_py(a.paths)},
      {"origin", glue::vec_to_numpy(std::vector<double>{0.0, 0.0}, {2})},
      {"epsg", nb::int_(0)},
      {"_wh", glue::vec_to_numpy(std::move(a.wh), {n, 2})},
      {"nobs", obs ? glue::vec_to_numpy(std::move(*a.nobs), {p}) : nb::object()},
      {"ang", obs ? glue::vec_to_numpy(std::move(*a.ang), {q}) : nb::object()},
  };
  // The class is called without arguments and filled by setattr, so it must be constructible empty
  // and accept these attribute names.
  nb::object o = cls();
  for (const auto& [name, x] : fields)
    if (x.is_valid()) nb::setattr(o, name, x);
  return o;
}

// ---------------------------------------------------------------- meshes and clouds

namespace {

// Rows of C values of any array-like holding a multiple of C values (None: none).
template <class T, int C>
Eigen::Matrix<T, Eigen::Dynamic, C, Eigen::RowMajor> flat_rows(nb::handle a, const char* dtype,
                                                               const char* what) {
  using M = Eigen::Matrix<T, Eigen::Dynamic, C, Eigen::RowMajor>;
  if (a.is_none()) return M(0, C);
  // c owns the converted array and must stay in scope until the copy is done, since v only looks
  // into its memory.
  nb::object c = glue::contiguous(a, dtype);
  auto v = nb::cast<nb::ndarray<const T, nb::c_contig, nb::device::cpu>>(c);
  const size_t size = v.size();
  // Only the total count is checked, not the shape: with C = 3, a flat array of 12 values gives 4
  // rows, and one of 10 values is refused.
  if (size % C) throw ValueError(std::string(what) + " must have " + std::to_string(C) + " columns");
  M out((Eigen::Index)(size / C), C);
  // The matrix is row-major like the contiguous array, so one block copy keeps the rows intact. An
  // empty array is skipped because its data pointer may be null.
  if (size) std::memcpy(out.data(), v.data(), size * sizeof(T));
  return out;
}

// A missing key and a stored None both come back as None, which flat_rows turns into zero rows.
nb::object get_or_none(nb::handle d, const char* key) {
  return nb::borrow(d).attr("get")(key);
}

}  // namespace

// V and F are required and raise the mapping's own error when absent; rgb and normals may be
// missing or None and then have zero rows. The values are copied, so the mesh does not depend on
// the mesher's arrays afterwards.
tv::ObjectMesh mesher_mesh_of(nb::handle d) {
  tv::ObjectMesh m;
  m.V = flat_rows<double, 3>(d["V"], "float64", "V");
  m.F = flat_rows<std::int32_t, 3>(d["F"], "int32", "F");
  m.rgb = flat_rows<std::uint8_t, 3>(get_or_none(d, "rgb"), "uint8", "rgb");
  m.normals = flat_rows<float, 3>(get_or_none(d, "normals"), "float32", "normals");
  return m;
}

// The rgb key must exist, though its value may be None. With need_normals set, a missing normals
// key raises the mapping's error; otherwise it leaves the normals empty.
tv::ObjectMesh mesh_of(nb::handle mesh, bool need_normals) {
  tv::ObjectMesh m;
  m.V = typed_rows<meshing::Verts>(mesh["V"], "float64", "V");
  m.F = faces32_of(mesh["F"]);
  nb::object rgb = mesh["rgb"];
  if (!rgb.is_none()) m.rgb = typed_rows<meshing::Colors>(rgb, "uint8", "rgb");
  if (need_normals || has_key(mesh, "normals")) {
    nb::object nr = mesh["normals"];
    if (!nr.is_none()) m.normals = typed_rows<meshing::Normals>(nr, "float32", "normals");
  }
  return m;
}

// Applies a cut to the caller's mesh while keeping its other entries. n is the vertex count before
// the cut, and cut.new_index must hold that many entries.
nb::dict mesh_cut_py(nb::handle mesh, nb::handle F, tv::FragmentCut&& cut, long long n) {
  nb::dict out = py_dict(mesh);
  const size_t nk = cut.vertices.size();
  nb::object keep = glue::mask_array(std::move(cut.keep));
  nb::object lut = glue::vec_to_numpy(std::move(cut.new_index), {(size_t)n});
  // Faces are filtered first, then renumbered through the table. If vertices 0, 2 and 3 survive as
  // 0, 1 and 2, the face (0, 2, 3) becomes (0, 1, 2). The cast restores the index type the caller
  // used.
  out["F"] = lut[F[keep]].attr("astype")(F.attr("dtype"));
  nb::object idx = glue::vec_to_numpy(std::move(cut.vertices), {nk});
  for (const char* k : {"V", "rgb", "normals"}) {
    if (!has_key(mesh, k)) continue;
    nb::object a = mesh[k];
    if (a.is_none()) continue;
    nb::object arr = glue::asarray(a);
    // Only arrays with one row per old vertex can be indexed by the surviving vertices; a scalar
    // or an array of another length stays as it was.
    if (glue::ndim(arr) == 0 || (long long)nb::len(arr) != n) continue;
    out[k] = arr[idx];
  }
  return out;
}

nb::object bytes_py(nb::handle rgb) {
  nb::object c = glue::asarray(rgb);
  nb::object dt = c.attr("dtype");
  // Unsigned one-byte data passes through without a cast. Anything else goes through astype, which
  // drops fractions instead of rounding: 200.9 becomes 200.
  if (nb::cast<std::string>(dt.attr("kind")) != "u" || nb::cast<long long>(dt.attr("itemsize")) != 1)
    c = c.attr("astype")("uint8");
  return c;
}

nb::dict mesh_py(const tv::ObjectMesh& m) {
  nb::dict d;
  d["V"] = glue::verts_py(m.V);
  d["F"] = glue::faces_py(m.F);
  d["rgb"] = glue::colours_py(m.rgb);
  d["normals"] = glue::normals_py(m.normals);
  return d;
}

nb::dict maps_py(const std::vector<std::pair<int, cv::Mat>>& m) {
  nb::dict d;
  for (const auto& [i, x] : m) d[nb::int_(i)] = glue::mat_to_numpy(x);
  return d;
}

nb::dict masks_py(const tv::Masks& ms) {
  nb::dict d;
  for (const auto& [k, m] : ms) d[nb::int_(k)] = glue::bool_array(m);
  return d;
}

std::pair<nb::dict, nb::dict> fuse_inputs_py(const tv::DepthMaps& maps, const tv::Masks& masks) {
  nb::dict fm;
  for (const auto& [i, e] : maps)
    fm[nb::int_(i)] = nb::make_tuple(glue::mat_to_numpy(e.depth), nb::none(), glue::float16_array(e.cost));
  return {fm, masks_py(masks)};
}

sorvil::FusedCloud fused_of(nb::handle xyz, nb::handle rgb) {
  std::vector<double> x = glue::doubles(xyz);
  // cc must live until the vector below has copied the bytes that v points to.
  nb::object cc = glue::contiguous(rgb, "uint8");
  auto v = nb::cast<nb::ndarray<const std::uint8_t, nb::c_contig, nb::device::cpu>>(cc);
  return tv::host_cloud(std::move(x), std::vector<std::uint8_t>(v.data(), v.data() + v.size()));
}

// ---------------------------------------------------------------- depth sets

cv::Mat half_bits_of(nb::handle a) {
  // view reinterprets the 16 bits of each value and does not convert the number: a cost of 0.5 is
  // stored as 14336. Casting to uint16 instead would turn it into 0.
  return owned_mat(glue::asarray(a, "float16").attr("view")("uint16"), "uint16");
}

namespace {

std::optional<double> float_or_none(nb::handle v) {
  if (v.is_none()) return std::nullopt;
  return glue::py_float(v);
}

}  // namespace

// Reads a depth set by its attributes. With whole false, only views, maps and masks are filled and
// the remaining fields keep their defaults. The views may look into arrays held by keep, so the
// caller must hold keep as long as it uses them, or clone the pixels as depth_result_of does.
sorvil::DepthResult host_depth_set_of(nb::handle ds, bool whole, nb::object& views,
                                      std::vector<nb::object>& keep) {
  const unsigned parts = glue::kDepthViews | glue::kDepthMaps | glue::kDepthMasks |
                         (whole ? glue::kDepthSources | glue::kDepthRefs : 0u);
  const glue::DepthSetFields f = glue::depth_set_fields(ds, parts);
  sorvil::DepthResult r;
  views = f.views;
  r.views = views_of(views, keep);
  if (whole) {
    for (nb::handle kv : f.srcs_of.attr("items")())
      r.srcs_of.emplace_back((int)glue::py_index(kv[0]), int_list(kv[1]));
    for (nb::handle k : f.refs) r.refs.push_back((int)glue::py_index(k));
  }
  nb::object np_ = numpy();
  for (nb::handle kv : f.maps.attr("items")()) {
    nb::tuple t = nb::cast<nb::tuple>(kv);
    sorvil::DepthMapsEntry e;
    e.depth = owned_mat(t[1][nb::int_(0)], "float32");
    nb::object n = t[1][nb::int_(1)];
    // A None normal leaves the matrix empty; depth and cost have no such test and must be present.
    if (!n.is_none()) e.normal = owned_mat(n, "float32");
    e.cost = glue::cost_bits(t[1][nb::int_(2)]);
    r.maps.emplace_back((int)glue::py_index(t[0]), e);
  }
  for (nb::handle kv : f.masks.attr("items")()) {
    nb::tuple t = nb::cast<nb::tuple>(kv);
    // Comparing with 0 reduces a mask to 0 and 1, so a host mask that uses 255 comes out as 1.
    r.masks.emplace_back((int)glue::py_index(t[0]), owned_mat(np_.attr("not_equal")(t[1], 0), "uint8"));
  }
  if (!whole) return r;
  nb::object devices = glue::attr_or_none(ds, "devices");
  if (!devices.is_none())
    for (nb::handle d : devices) r.devices.push_back(nb::cast<std::string>(nb::str(d)));
  // A missing or None number is reported as 0.0, so the result cannot tell it from a real zero.
  r.seconds = float_or_none(glue::attr_or_none(ds, "seconds")).value_or(0.0);
  r.res_m = float_or_none(glue::attr_or_none(ds, "res_m")).value_or(0.0);
  r.fennik_zg = float_or_none(glue::attr_or_none(ds, "fennik_zg")).value_or(0.0);
  return r;
}

gpu::Device device_of(nb::handle d) {
  gpu::Device* dev = nullptr;
  // Casting None to a pointer succeeds with a null pointer, hence the second test. Objects that
  // are not a native device are described by the attributes they have, with "?" when there is no
  // name.
  if (nb::try_cast(d, dev) && dev) return *dev;
  gpu::Device out;
  out.name = nb::hasattr(d, "name") ? nb::cast<std::string>(nb::str(nb::handle(d.attr("name")))) : "?";
  if (nb::hasattr(d, "global_mem_size"))
    out.global_mem_size = (unsigned long long)glue::py_index(d.attr("global_mem_size"));
  return out;
}

// ---------------------------------------------------------------- texture results

nb::object patch_py(const texturing::TexturePatch* p) {
  if (!p) return nb::none();
  nb::dict d;
  // The patch is const and vec_to_numpy takes its vector over, so both buffers are copied first.
  // rgb must hold three bytes per mask entry.
  std::vector<std::uint8_t> mk = p->mask, c = p->rgb;
  const size_t m = mk.size();
  d["mask"] = glue::mask_array(std::move(mk));
  d["rgb"] = glue::vec_to_numpy(std::move(c), {m, 3});
  return d;
}

// Collects a view for each depth map; views without a map are not visited. The matrices look into
// Python memory without copying, so keep must outlive out.
void finish_views_of(nb::handle views, nb::handle dmaps, FinishViews& out, std::vector<nb::object>& keep) {
  for (auto [k, dm] : py_dict(dmaps)) {
    const long long id = glue::py_index(k);
    nb::object d = glue::contiguous(dm, "float32");
    keep.push_back(d);
    out.maps.add(id, glue::mat_view(d));
    // The lookup uses the original Python key, not the converted id, and a map without a matching
    // view raises the container's own error.
    nb::object v = views[k];
    sorvil::View sv;
    sv.i = (int)id;
    sv.set_camera((int)glue::py_index(v.attr("w")), (int)glue::py_index(v.attr("h")),
                  glue::py_float(v.attr("fx")), glue::py_float(v.attr("fy")), glue::py_float(v.attr("cx")),
                  glue::py_float(v.attr("cy")), mat3_of(v.attr("Rcw")), vec3_of(v.attr("C")));
    nb::object bgr = glue::contiguous(v.attr("bgr"), "uint8");
    keep.push_back(bgr);
    sv.bgr = glue::mat_view(bgr);
    out.store.push_back(std::move(sv));
    // out.set receives the address of an element of out.store, so later push_back calls must not
    // move earlier elements.
    out.set.add(id, &out.store.back());
  }
}

// ---------------------------------------------------------------- results

nb::object scan_result_py(const tv::ScanResult& r, nb::handle info) {
  // The run's facts as plain Python: nested lists stay lists, as the region's axes are
  // reported.
  nb::dict out = info.is_valid() && !info.is_none() ? py_dict(info)
                                                    : nb::borrow<nb::dict>(glue::fact_py(r.info, false, false));
  // These keys are written last and replace entries of the same name that came with the run's
  // facts.
  out["ply"] = glue::fs_decode(r.ply);
  out["tris"] = r.tris;
  out["seconds"] = r.seconds;
  // A run without a texture folder reports None under this key, so readers can rely on the key
  // being there.
  out["texture_dir"] = r.texture_dir ? glue::fs_decode(*r.texture_dir) : nb::none();
  out["patched_faces"] = r.patched_faces;
  return out;
}

}  // namespace velmora::tolvane_py
