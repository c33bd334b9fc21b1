// The visual-hull steps: conversions between the host's arrays, views and tuples and the
// engine's, nothing more. run_hull's mesh and texture steps of the other modules are the
// finishing's (finish.cpp), called with the hull's arguments.
#include <nanobind/ndarray.h>
#include <nanobind/stl/string.h>

#include <algorithm>
#include <climits>

#include "base/errors.hpp"
#include "binding.hpp"
#include "dense/tolvane/hull.hpp"
#include "dense/tolvane/hull_run.hpp"
#include "dense/sorvil/settings_table.hpp"
#include "dense/texturing/settings_table.hpp"
#include "glue/convert/depth.hpp"
#include "glue/convert/arrays.hpp"
#include "glue/convert/eigen.hpp"
#include "glue/convert/records.hpp"
#include "glue/host.hpp"

namespace velmora::tolvane_py {

using namespace nb::literals;

namespace {

using glue::faces_py;

// The hull's masks (2-D, nonzero), occupancy grids, frames and faces.
cv::Mat mask_of(nb::handle a) {
  // Comparing with 0 before the conversion to bytes keeps fractions set: 0.5 cast straight to
  // uint8 would become 0. The clone at the end gives the mask its own pixels, since `b` is
  // released at the return.
  nb::object b = glue::contiguous(numpy().attr("not_equal")(a, 0), "uint8");
  if (nb::cast<nb::ndarray<>>(b).ndim() != 2) throw ValueError("a mask must be a 2-D array");
  return glue::mat_view(b).clone();
}

// Keeps the order of the dict. It reads what a replaced floor_masks returns, so an entry that is
// not 2-D raises ValueError from mask_of.
tv::Masks masks_of(nb::handle d) {
  tv::Masks ms;
  for (nb::handle kv : d.attr("items")()) ms.emplace_back((int)glue::py_index(kv[0]), mask_of(kv[1]));
  return ms;
}

// frame_of reads this tuple back by position, so the order of the six parts must change in both
// together.
nb::object frame_py(const tv::HullFrame& f) {
  return nb::make_tuple(glue::vec3_to_numpy(f.c0), glue::vec3_to_numpy(f.ex), glue::vec3_to_numpy(f.ey), glue::vec3_to_numpy(f.n), nb::float_(f.rho),
                        nb::float_(f.vox));
}

tv::HullFrame frame_of(nb::handle t) {
  if (nb::len(t) != 6) throw ValueError("a hull frame holds c0, ex, ey, n, rho, vox");
  tv::HullFrame f;
  f.c0 = vec3_of(t[0]);
  f.ex = vec3_of(t[1]);
  f.ey = vec3_of(t[2]);
  f.n = vec3_of(t[3]);
  f.rho = glue::py_float(t[4]);
  f.vox = glue::py_float(t[5]);
  return f;
}

// Copies the grid into flat cells in C order, last axis fastest, with nonzero input stored as 1.
// In a grid of shape (4, 4, 3), cell (1, 2, 0) lands at (1*4 + 2)*3 + 0 = 18.
tv::Occupancy occ_of(nb::handle a) {
  nb::object b = glue::contiguous(numpy().attr("not_equal")(a, 0), "uint8");
  auto v = nb::cast<nb::ndarray<const std::uint8_t, nb::c_contig, nb::device::cpu>>(b);
  if (v.ndim() != 3) throw ValueError("the occupancy grid must be a 3-D array");
  return tv::occupancy((long long)v.shape(0), (long long)v.shape(1), (long long)v.shape(2),
                       std::vector<std::uint8_t>(v.data(), v.data() + v.size()));
}

nb::object occ_py(tv::Occupancy&& o) {
  const size_t a = (size_t)o.na, c = (size_t)o.nc;
  // The first two axes share the length `na`, so `cells` must hold na * na * nc bytes: 48 for na 4
  // and nc 3.
  std::vector<size_t> shape{a, a, c};
  // The cells move to the heap and the capsule frees them once no array refers to them, so Python
  // gets the grid without a copy. The Occupancy passed in loses its cells.
  auto* heap = new std::vector<std::uint8_t>(std::move(o.cells));
  nb::capsule owner(heap, [](void* p) noexcept { delete static_cast<std::vector<std::uint8_t>*>(p); });
  // The bytes are handed out as numpy bools, whose memory must hold 0 or 1, so other nonzero
  // values are reduced to 1 first.
  for (auto& x : *heap) x = x ? 1 : 0;
  return nb::cast(nb::ndarray<nb::numpy, bool>(reinterpret_cast<bool*>(heap->data()), 3, shape.data(), owner));
}

meshing::Faces faces_of(nb::handle F) { return glue::rows_of<3>(F).cast<int32_t>(); }

// The camera and, when asked, the colour image of a host's View (any object with the
// fields); the image array is appended to `keep`.
sorvil::View hull_view(nb::handle o, bool with_bgr, std::vector<nb::object>& keep) {
  sorvil::View v = glue::attr_camera(o);
  // `v.bgr` points into the memory of `b`, so `keep` must outlive the view. Without `with_bgr` the
  // object needs no `bgr` field and `keep` is left alone.
  if (with_bgr) {
    nb::object b = glue::contiguous(o.attr("bgr"), "uint8");
    v.bgr = glue::mat_view(b);
    keep.push_back(b);
  }
  return v;
}

tv::Views hull_views(nb::handle views, bool with_bgr, std::vector<nb::object>& keep) {
  tv::Views out;
  for (auto [k, o] : nb::borrow<nb::dict>(views)) {
    const int key = (int)glue::py_index(k);
    sorvil::View v = hull_view(o, with_bgr, keep);
    // The dict key decides the view's index, whatever the camera fields gave.
    v.i = key;
    out.emplace_back(key, std::move(v));
  }
  return out;
}

nb::tuple fit_floor_py(nb::handle X, nb::handle C, double tol, long long seed) {
  tv::Points3 x = points3_of(X), c = points3_of(C);
  // A negative seed wraps to a large unsigned value: -1 becomes 2^64 - 1.
  tv::FloorPlane p = glue::nogil([&] { return tv::fit_floor(x, c, tol, (uint64_t)seed); });
  return nb::make_tuple(glue::vec3_to_numpy(p.n), nb::float_(p.h), nb::float_(p.share));
}

nb::object object_blob_py(nb::handle obj, nb::handle v) {
  std::vector<nb::object> keep;
  const sorvil::View view = hull_view(v, false, keep);
  const cv::Mat m = mask_of(obj);
  cv::Mat out = glue::nogil([&] { return tv::object_blob(m, view); });
  return glue::bool_array(out);
}

nb::tuple carve_py(nb::handle views, nb::handle masks, nb::handle n, double h, double rho,
                   double vox, long long tol_views, long long min_views, nb::handle progress) {
  std::vector<nb::object> keep;
  const tv::Views vs = hull_views(views, false, keep);
  tv::Masks ms;
  nb::dict md = nb::borrow<nb::dict>(masks);
  // Lines the masks up in the order of the views. A view without a mask raises KeyError, and a
  // mask without a view is ignored: views 0 and 2 with masks 0, 1 and 2 give masks 0 and 2.
  for (const auto& [key, v] : vs) {
    nb::object k = nb::int_(key);
    if (!md.contains(k)) throw KeyError(std::to_string(key));
    ms.emplace_back(key, mask_of(md[k]));
  }
  const tv::Vec3 nn = vec3_of(n);
  const Progress p = glue::progress_fn(progress.is_none() ? print_fn() : nb::borrow(progress));
  tv::CarveResult r = glue::nogil(
      [&] { return tv::carve(vs, ms, nn, h, rho, vox, tol_views, min_views, p); });
  return nb::make_tuple(occ_py(std::move(r.occ)), frame_py(r.frame));
}

nb::tuple hull_mesh_py(nb::handle occ, nb::handle frame) {
  const tv::Occupancy o = occ_of(occ);
  const tv::HullFrame f = frame_of(frame);
  meshing::Mesh m = glue::nogil([&] { return tv::hull_mesh(o, f); });
  return nb::make_tuple(glue::rows_array(m.V), faces_py(m.F));
}

nb::object render_depth_py(nb::handle V, nb::handle F, nb::handle v) {
  std::vector<nb::object> keep;
  const sorvil::View view = hull_view(v, false, keep);
  const meshing::Verts Vm = glue::rows_of<3>(V);
  const meshing::Faces Fm = faces_of(F);
  cv::Mat d = glue::nogil([&] { return tv::render_depth(Vm, Fm, view); });
  return glue::mat_to_numpy(d);
}

// The unnamed second argument is ignored. It holds the place in which a replaced floor_masks
// receives the record from run_hull.
nb::dict floor_masks_py(nb::handle views, nb::handle, nb::handle n, double h, long long win,
                        double ncc_thr, double std_thr, nb::handle progress) {
  std::vector<nb::object> keep;
  // The images stay in the host's arrays while the engine runs without the interpreter lock;
  // `keep` holds those arrays until the return.
  const tv::Views vs = hull_views(views, true, keep);
  tv::MaskOptions o;
  // Clamped before narrowing, since 4294967305 cast straight to a 32-bit int would wrap to 9 and
  // pass for the default. Anything below 1 becomes 0, and Check then sees the clamped value.
  o.win = win < 1 ? 0 : (int)std::min<long long>(win, INT_MAX);
  o.ncc_thr = ncc_thr;
  o.std_thr = std_thr;
  o.Check();
  const tv::Vec3 nn = vec3_of(n);
  const Progress p = glue::progress_fn(progress.is_none() ? print_fn() : nb::borrow(progress));
  return masks_py(glue::nogil([&] { return tv::floor_masks(vs, nn, h, o, p); }));
}

// The Python objects a run's replaced steps receive, made once when the first needs them.
struct HullRun {
  glue::PyRef progress;
  glue::PyRef record, views;
  const tv::Views* views_of_run = nullptr;

  nb::object record_py(const tv::ObjectRecord& rec) {
    // Made at the first need and then reused without comparing `rec`, so one HullRun serves one
    // record.
    if (!record.get().is_valid()) record = glue::PyRef(tolvane_py::record_py(rec, module().attr("SimpleNamespace"), false));
    return nb::borrow(record.get());
  }
  nb::object views_py_of(const tv::Views& vs) {
    // The cache goes by the address of the views and not their content. Another Views object is
    // converted anew, while the same one changed in place keeps its old Python form.
    if (views_of_run != &vs || !views.get().is_valid()) {
      views = glue::PyRef(views_py(vs));
      views_of_run = &vs;
    }
    return nb::borrow(views.get());
  }
};

// The run whose table is being filled (set around Services::apply).
using Filling = glue::Current<HullRun>;

using S = tv::HullServices;
using glue::step;
glue::Services<S>* g_table = nullptr;  // the module's replaceable steps, kept for the process

// The host's replacements of the run's steps on the module, each called with the same
// arguments the module's own function takes; the others stay in the engine.
std::vector<glue::Services<S>::Entry> hull_entries() {
  // Steps that need the run's shared Python objects name Filling::get and receive a HullRun
  // pointer. run_hull_py sets the current HullRun only around apply, so the pointer is taken then,
  // and the HullRun must live as long as the filled table is used.
  return {
      step<&S::fit_floor>("fit_floor",
                          [](nb::handle f, const tv::Points3& X, const tv::Points3& C) {
                            // Only the points are passed, so the replacement's own defaults for
                            // tolerance and seed apply.
                            nb::object r = f(glue::rows_array(X), glue::rows_array(C));
                            tv::FloorPlane p;
                            p.n = vec3_of(r[0]);
                            p.h = glue::py_float(r[1]);
                            p.share = glue::py_float(r[2]);
                            return p;
                          }),
      step<&S::make_views>("make_views", Filling::get,
                           [](HullRun* o, nb::handle f, const tv::ObjectRecord& rec, const std::vector<int>& idx,
                              long long size) {
                             std::vector<nb::object> keep;
                             tv::Views vs = views_of(f(o->record_py(rec), nb::cast(idx), size), keep);
                             // The images may look into arrays held by `keep`, which is released
                             // at the return, so each view gets pixels of its own.
                             for (auto& [k, v] : vs) {
                               v.bgr = v.bgr.clone();
                               v.gray = v.gray.clone();
                             }
                             return vs;
                           }),
      step<&S::floor_masks>("floor_masks", Filling::get,
                            [](HullRun* o, nb::handle f, const tv::ObjectRecord& rec, const tv::Views& vs,
                               const tv::Vec3& n, double h, const tv::MaskOptions& mo) {
                              // `mo.win` is not passed on, so a replacement works with its own
                              // default window. The carve step leaves out `min_views` in the same
                              // way.
                              return masks_of(f(o->views_py_of(vs), o->record_py(rec), glue::vec3_to_numpy(n), h,
                                                "std_thr"_a = mo.std_thr, "ncc_thr"_a = mo.ncc_thr,
                                                "progress"_a = nb::borrow(o->progress.get())));
                            }),
      step<&S::carve>("carve", Filling::get,
                      [](HullRun* o, nb::handle f, const tv::Views& vs, const tv::Masks& ms, const tv::Vec3& n,
                         double h, double rho, double vox, long long tol) {
                        nb::object r = f(o->views_py_of(vs), masks_py(ms), glue::vec3_to_numpy(n), h, rho, vox,
                                         "tol_views"_a = tol, "progress"_a = nb::borrow(o->progress.get()));
                        return tv::carve_result(occ_of(r[0]), frame_of(r[1]));
                      }),
      step<&S::hull_mesh>("hull_mesh",
                          [](nb::handle f, const tv::Occupancy& occ, const tv::HullFrame& fr) {
                            // occ_py takes the cells out of its argument, and `occ` still belongs
                            // to the engine, so a copy is given up instead.
                            tv::Occupancy copy = occ;
                            nb::object r = f(occ_py(std::move(copy)), frame_py(fr));
                            meshing::Mesh mesh;
                            mesh.V = glue::rows_of<3>(r[0]);
                            mesh.F = faces_of(r[1]);
                            return mesh;
                          }),
      step<&S::render_depth>("render_depth",
                             [](nb::handle f, const meshing::Verts& V, const meshing::Faces& F, const sorvil::View& v) {
                               return glue::owned_mat(f(glue::rows_array(V), faces_py(F), view_py(v)), "float32");
                             }),
  };
}

nb::dict run_hull_py(nb::handle out_dir, nb::handle fennik_in, long long size, double roi,
                     nb::handle vox, long long tex_size, double ncc_thr, double std_thr,
                     long long tol_views, nb::handle progress) {
  const std::string out = glue::fs_path(out_dir);
  const std::string arc = fennik_in.is_none() ? std::string() : glue::fs_path(fennik_in);
  tv::HullOptions o;
  o.size = size;
  o.roi = roi;
  // None keeps the value that HullOptions starts with.
  if (!vox.is_none()) o.vox = glue::py_float(vox);
  o.tex_size = tex_size;
  o.ncc_thr = ncc_thr;
  o.std_thr = std_thr;
  o.tol_views = tol_views;
  o.Check();
  // The settings are read from Python here, because tv::run_hull works without the interpreter
  // lock.
  const tv::Settings s = settings().read();
  const sorvil::Settings ss = sorvil_py::settings_from_py();
  const texturing::Settings ts = texturing_py::settings_from_py();
  nb::object prog = progress.is_none() ? print_fn() : nb::borrow(progress);
  const Progress p = glue::progress_fn(prog);
  // Starts from the engine's steps. The apply calls that follow overwrite the ones the host
  // replaced, so they have to come after this.
  tv::HullServices svc = tv::engine_hull_services(ss, ts, p);
  HullRun run;
  run.progress = glue::PyRef(prog);
  {
    Filling::In in(run);
    g_table->apply(svc);
  }
  apply_outside_steps(svc.outside, false, true);
  // Mesh, views, record and cloud stay unset, so the steps in finish.cpp convert the engine's
  // values, and `hull` picks the hull's argument lists. `fin` stays current for the whole run
  // because the texture step leaves its result there for the writers.
  FinishPy fin;
  fin.progress = prog;
  fin.tex_size = (double)tex_size;
  fin.hull = true;
  tv::HullResult r;
  {
    Finishing::In in(fin);
    r = glue::nogil([&] { return tv::run_hull(out, arc, o, s, ss, ts, p, svc); });
  }
  nb::dict d;
  d["ply"] = nb::str(r.ply.c_str());
  d["texture_dir"] = nb::str(r.texture_dir.c_str());
  d["tris"] = nb::int_(r.tris);
  return d;
}

}  // namespace

// run_hull also uses the tables made by bind_finish, which must have run by the time it is called.
// The functions are defined before the table at the end is built, since that table takes the steps
// from `m`.
void bind_hull(nb::module_& m) {
  m.def("floor_masks", &floor_masks_py, "views"_a, "fennik"_a.none(), "n"_a, "h"_a, "win"_a = 9,
        "ncc_thr"_a = 0.5, "std_thr"_a = 3.0, "progress"_a.none() = print_fn());
  m.def("run_hull", &run_hull_py, "out_dir"_a, "fennik_in"_a.none(), "size"_a = 1600,
        "roi"_a = 0.3, "vox"_a.none() = nb::none(), "tex_size"_a = 3200, "ncc_thr"_a = 0.5,
        "std_thr"_a = 3.0, "tol_views"_a = 1, "progress"_a.none() = print_fn());
  m.def("fit_floor", &fit_floor_py, "X"_a, "C"_a, "tol"_a = 0.6, "seed"_a = 0);
  m.def("object_blob", &object_blob_py, "obj"_a, "v"_a);
  m.def("carve", &carve_py, "views"_a, "masks"_a, "n"_a, "h"_a, "rho"_a, "vox"_a,
        "tol_views"_a = 1, "min_views"_a = 6, "progress"_a.none() = print_fn());
  m.def("hull_mesh", &hull_mesh_py, "occ"_a, "frame"_a);
  m.def("render_depth", &render_depth_py, "V"_a, "F"_a, "v"_a);
  // The replaceable steps as they stand at import, every one defined by now.
  g_table = new glue::Services<S>(m, hull_entries());
}

}  // namespace velmora::tolvane_py
