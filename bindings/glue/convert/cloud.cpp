/*
 * Reads depth sets, DSM tuples, reconstruction records and mesh dictionaries into engine
 * structures, and hands grids and photographs back to Python. Image and grid data is copied on the
 * way in, so the engine does not depend on the host's arrays afterwards. Two results stay live
 * after their reader returns: photo_set_of leaves a width lookup that may open the image files
 * later, and hires_of leaves a callback that holds the Python callable and takes the interpreter
 * lock at each call. hires_callable is the opposite direction and gives the lock up while the
 * engine's source runs.
 */
#include "glue/convert/cloud.hpp"

#include <nanobind/stl/string.h>

#include <array>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "dense/sorvil/depth_run.hpp"
#include "glue/convert/arrays.hpp"
#include "glue/convert/depth.hpp"
#include "glue/convert/mesh.hpp"
#include "glue/convert/records.hpp"
#include "glue/convert/sequence.hpp"
#include "glue/glue.hpp"
#include "glue/host.hpp"
#include "photo/brasken/brasken_meta.hpp"
#include "photo/lumarch/dsm/dsm.hpp"
#include "photo/lumarch/images.hpp"

namespace velmora::glue {

namespace nb = nanobind;

// The camera comes from attr_camera, which does not read the view's own i; the index is the key
// the caller looked the view up by.
sorvil::View attr_view(nb::handle v, int key) {
  sorvil::View c = attr_camera(v);
  c.i = key;
  c.bgr = owned_mat(v.attr("bgr"), "uint8");
  nb::object g = nb::getattr(v, "guide", nb::none());
  if (!g.is_none()) c.guide = owned_mat(g, "uint8");
  return c;
}

sorvil::CloudDepth cloud_depth_of(nb::handle ds) {
  sorvil::CloudDepth D;
  nb::object views = ds.attr("views"), maps = ds.attr("maps"), masks = ds.attr("masks");
  for (nb::handle r : ds.attr("refs")) D.refs.push_back((int)py_index(r));
  // An ordered map used as a set: a view named by both maps and masks is read once, in ascending
  // order. Maps for 5 and 2 with masks for 2 and 7 give the views 2, 5, 7.
  std::map<int, bool> need;
  for (nb::handle kv : maps.attr("items")()) {
    const int r = (int)py_index(kv[0]);
    // The tuple is (depth, normal, cost), as depth_set_py writes it; the normals at t[1] are not
    // carried over.
    std::vector<nb::object> t = unpack_n(kv[1], 3);
    sorvil::DepthMapsEntry e;
    e.depth = owned_mat(t[0], "float32");
    e.cost = cost_bits(t[2]);
    D.maps.emplace_back(r, std::move(e));
    need[r] = true;
  }
  for (nb::handle kv : masks.attr("items")()) {
    const int r = (int)py_index(kv[0]);
    D.masks.emplace_back(r, owned_u8(kv[1]));
    need[r] = true;
  }
  // Views are read only now, when both dictionaries have been walked. A reference that has neither
  // a map nor a mask stays in refs without a view here, and LiDAR keys below add none.
  for (const auto& [r, _] : need) D.views.emplace_back(r, attr_view(views[nb::int_(r)], r));
  nb::object lf = nb::getattr(ds, "lidar", nb::none());
  if (!lf.is_none() && py_truth(lf))
    for (nb::handle kv : lf.attr("items")()) D.lidar.emplace_back((int)py_index(kv[0]), owned_u8(kv[1]));
  D.devices = py_fact(ds.attr("devices"));
  D.res_m = py_float(ds.attr("res_m"));
  D.seconds = py_float(ds.attr("seconds"));
  D.zg = py_float(ds.attr("fennik_zg"));
  return D;
}

sorvil::MeshDsm mesh_dsm_of(nb::handle dsm) {
  std::vector<nb::object> t = unpack_n(dsm, 5);
  sorvil::MeshDsm d;
  d.x0 = py_float(t[0]);
  d.y1 = py_float(t[1]);
  d.res = py_float(t[3]);
  d.Z = owned_mat(t[2], "float32");
  nb::object s = numpy().attr("asarray")(t[4]);
  // Support is kept in two forms that can differ: the test takes place on the original values,
  // while the uint8 copy truncates. A support of 0.5 is 1 in the first and 0 in the second.
  d.support = owned_mat(numpy().attr("greater")(s, 0), "uint8");
  d.support_u8 = owned_mat(s.attr("astype")("uint8"), "uint8");
  return d;
}

// The number objects of the given tuple go back as they are, with no round trip through double;
// the grids are cloned so that the new arrays share no pixels with d.
nb::object mesh_dsm_py(const sorvil::MeshDsm& d, nb::handle given) {
  std::vector<nb::object> t = unpack_n(given, 5);
  return nb::make_tuple(t[0], t[1], mat_to_numpy(d.Z.clone()), t[3], mat_to_numpy(d.support_u8.clone()));
}

lumarch::PhotoSet photo_set_of(nb::handle fen) {
  lumarch::PhotoSet ps;
  for (nb::handle p : fen.attr("paths")) ps.paths.push_back(fs_path(p));
  const std::vector<double> C = doubles(fen.attr("C")), K = doubles(fen.attr("K"));
  ps.f = doubles(fen.attr("f"));
  // C is flattened as x, y, z rows, so the height of camera i is at 3i + 2; the loop bound leaves
  // out an incomplete last row.
  for (size_t i = 0; 3 * i + 2 < C.size(); ++i) ps.cam_z.push_back(C[3 * i + 2]);
  // Each K takes nine values in row order, which puts the principal point at offsets 2 and 5: for
  // camera 1 these are elements 11 and 14.
  for (size_t i = 0; 9 * i + 8 < K.size(); ++i) {
    ps.cx.push_back(K[9 * i + 2]);
    ps.cy.push_back(K[9 * i + 5]);
  }
  nb::object k = fen.attr("k");
  if (!k.is_none()) ps.k = std::array<double, 2>{py_float(k[0]), py_float(k[1])};
  std::vector<double> wh;
  nb::object given_wh = nb::getattr(fen, "_wh", nb::none());
  if (!given_wh.is_none()) wh = doubles(given_wh);
  // Sizes are used only when there is one pair for each photograph: three paths need six values.
  // Any other count is dropped whole, which leaves the lookup below to read the files.
  if (wh.size() != 2 * ps.paths.size()) wh.clear();
  // The list and its mutex are shared pointers because a std::function can be copied; all copies
  // then fill and read the same list under the same lock.
  auto sizes = std::make_shared<std::vector<std::array<double, 2>>>();
  for (size_t i = 0; i < wh.size() / 2; ++i) sizes->push_back({wh[2 * i], wh[2 * i + 1]});
  auto mu = std::make_shared<std::mutex>();
  // Paths and principal points are captured by value, since ps is returned and the lookup must not
  // refer to this local. The lock lets the first caller fill the list while others wait, and at()
  // throws for an index beyond it.
  ps.full_width = [sizes, mu, paths = ps.paths, cx = ps.cx, cy = ps.cy](size_t i) {
    std::lock_guard<std::mutex> lk(*mu);
    if (sizes->empty()) *sizes = lumarch::image_sizes(paths, cx, cy);
    return sizes->at(i)[0];
  };
  ps.meta = brasken_py::feature_settings();
  const std::vector<double> X = doubles(fen.attr("X"));
  std::vector<double> z;
  for (size_t i = 2; i < X.size(); i += 3) z.push_back(X[i]);
  ps.zg = z.empty() ? 0.0 : lumarch::ground_z(z);
  return ps;
}

sorvil::CloudMesh cloud_mesh_of(nb::handle m) {
  sorvil::CloudMesh out;
  out.V = mesh_rows<meshing::Verts>(m["V"], "float64", "V");
  out.F = faces32_of(m["F"]);
  out.rgb = mesh_rows<meshing::Colors>(m["rgb"], "uint8", "rgb");
  out.normals = mesh_rows<meshing::Normals>(m["normals"], "float32", "normals");
  out.seconds = py_fact(m["seconds"]);
  return out;
}

nb::object hires_callable(const texturing::Hires& h) {
  if (!h) return nb::none();
  return nb::cpp_function([h](long long i) -> nb::object {
    // The lock is released around the engine's source, which may be a callback from hires_of that
    // takes the lock itself; it is held again for building the array.
    cv::Mat img = nogil([&] { return h(i); });
    if (img.empty()) return nb::none();
    return mat_to_numpy(img);
  });
}

texturing::Hires hires_of(nb::handle cb, bool counted) {
  if (cb.is_none()) return {};
  PyRef fn(cb);
  return [fn, counted](long long id) -> cv::Mat {
    if (counted) count_service_call();
    // The callback may run on a thread without the lock. The guard is declared before the Python
    // objects so that they are destroyed while it is still held.
    nb::gil_scoped_acquire gil;
    nb::object r = nb::borrow(fn.get())(id);
    if (r.is_none()) return cv::Mat();
    nb::object a = numpy().attr("asarray")(r);
    const std::string dt = nb::cast<std::string>(a.attr("dtype").attr("name"));
    nb::tuple shape = nb::cast<nb::tuple>(a.attr("shape"));
    if (dt != "uint8" || shape.size() != 3 || nb::cast<long long>(shape[2]) != 3)
      throw ValueError("hires image of view " + std::to_string(id) +
                       " must be a uint8 (h, w, 3) BGR array, not " + dt + " of shape " +
                       nb::cast<std::string>(nb::repr(shape)));
    // Slices with gaps or reversed axes are packed first, then the pixels are cloned because the
    // array is released when this call returns.
    a = numpy().attr("ascontiguousarray")(a);
    return mat_view(a).clone();
  };
}

nb::dict grids_py(const std::vector<std::pair<int, cv::Mat>>& g) {
  nb::dict d;
  for (const auto& [r, m] : g) d[nb::int_(r)] = mat_to_numpy(m.clone());
  return d;
}

}  // namespace velmora::glue
