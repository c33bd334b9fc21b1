// velmora.dense.pendrake: the 2.5D mesh of a DSM, restricted to what enough working
// images see, with vertex colours from the best view. Converts and dispatches; the
// engine (dense/pendrake) computes. build runs the engine's driver on its table of steps;
// a step the host replaced on the module (coverage_fn, grid_mesh, vertex_colors),
// texturing's ranking functions and the mesh module's vertex_normals are wrapped from the
// tables below and called through the interpreter with the run's Python objects.
#include <nanobind/eigen/dense.h>
#include <nanobind/ndarray.h>
#include <nanobind/stl/string.h>

#include <optional>
#include <string>
#include <vector>

#include "base/errors.hpp"
#include "dense/pendrake/build.hpp"
#include "dense/pendrake/colors.hpp"
#include "dense/pendrake/coverage.hpp"
#include "dense/pendrake/grid_mesh.hpp"
#include "dense/pendrake/settings.hpp"
#include "dense/texturing/settings_table.hpp"
#include "glue/convert/arrays.hpp"
#include "glue/convert/depth.hpp"
#include "glue/convert/eigen.hpp"
#include "glue/convert/mesh.hpp"
#include "glue/convert/numpy.hpp"
#include "glue/convert/sequence.hpp"
#include "glue/glue.hpp"
#include "glue/host.hpp"
#include "glue/outside.hpp"
#include "platform/meshing/mesh.hpp"

namespace nb = nanobind;
namespace glue = velmora::glue;
namespace pd = velmora::pendrake;
namespace ms = velmora::meshing;
using namespace nb::literals;

namespace {

glue::Settings<pd::Settings> kSettings = {
    {"TARGET_RES_M", &pd::Settings::TARGET_RES_M},
    {"MIN_BLOCK_SUPPORT", &pd::Settings::MIN_BLOCK_SUPPORT},
    {"MIN_COVER", &pd::Settings::MIN_COVER},
    {"RIM_M", &pd::Settings::RIM_M},
    {"RIM_SLOPE", &pd::Settings::RIM_SLOPE},
};

nb::object numpy() { return nb::module_::import_("numpy"); }

std::vector<pd::Cam> cams_of(nb::handle views) {
  std::vector<pd::Cam> cams;
  for (nb::handle v : views.attr("values")()) cams.push_back(pd::camera_of(glue::attr_camera(v)));
  return cams;
}

// The vertex test of coverage_fn: it holds the views dictionary and min_cover as given
// and reads them when called.
struct Coverage {
  nb::object views, min_cover;
  cv::Mat mask(const cv::Mat& X, const cv::Mat& Y, const cv::Mat& Z) const {
    std::vector<pd::Cam> cams = cams_of(views);
    const long long mc = glue::py_index(min_cover);
    return glue::nogil([&] { return pd::coverage_mask(cams, mc, X, Y, Z); });
  }
};

nb::object call_coverage(const Coverage& c, nb::handle X, nb::handle Y, nb::handle Z) {
  nb::object shape = numpy().attr("shape")(Z);
  const std::vector<double> x = glue::doubles(X), y = glue::doubles(Y), z = glue::doubles(Z);
  const std::vector<pd::Cam> cams = cams_of(c.views);
  const long long mc = glue::py_index(c.min_cover);
  std::vector<std::uint8_t> ok = glue::nogil([&] { return pd::covered(cams, mc, x, y, z); });
  return glue::mask_array(std::move(ok)).attr("reshape")(shape);
}

// The DSM tuple (x0, y1, Z, res, support) as the engine's grid: the heights as float32,
// a boolean or float32 support as it is (the engine reads nonzero bytes and positive
// floats), any other support as its truth of support > 0; copies only where the arrays
// are of another kind or layout.
pd::Dsm dsm_of(nb::handle dsm, std::vector<nb::object>& keep) {
  nb::object np = numpy();
  nb::tuple t = nb::tuple(dsm);
  if (nb::len(t) != 5) throw velmora::ValueError("a DSM is (x0, y1, Z, res, support)");
  pd::Dsm d;
  d.x0 = glue::py_float(t[0]);
  d.y1 = glue::py_float(t[1]);
  d.res = glue::py_float(t[3]);
  nb::object Z = glue::contiguous(t[2], "float32");
  nb::object S = glue::asarray(t[4]);
  const std::string kind = nb::cast<std::string>(S.attr("dtype").attr("name"));
  if (kind == "float32")
    S = glue::contiguous(S, "float32");
  else
    S = glue::contiguous(kind == "bool" ? S : np.attr("greater")(S, 0), "bool").attr("view")("uint8");
  if (glue::ndim(Z) != 2) throw velmora::ValueError("the DSM heights must be 2-D");
  if (!glue::same_shape(Z, S))
    throw velmora::ValueError("the support mask must have the heights' shape");
  keep.push_back(Z);
  keep.push_back(S);
  d.Z = glue::mat_view(Z);
  d.support = glue::mat_view(S);
  return d;
}

// A host's vertex test as the engine's: a truth array broadcast to the block grid.
pd::KeepFn keep_of(nb::handle fn) {
  return [f = glue::PyRef(fn)](const cv::Mat& X, const cv::Mat& Y, const cv::Mat& Z) {
    nb::gil_scoped_acquire gil;
    nb::object r = glue::py_call(f.get(), glue::mat_to_numpy(X.clone()), glue::mat_to_numpy(Y.clone()),
                                 glue::mat_to_numpy(Z.clone()));
    nb::object b = numpy().attr("broadcast_to")(glue::asarray(r, "bool"), nb::make_tuple(Z.rows, Z.cols));
    nb::object u = glue::contiguous(b, "uint8");
    return glue::mat_view(u).clone();
  };
}

nb::object grid_mesh_py(nb::handle dsm, nb::handle target_res, nb::handle keep_fn,
                        nb::handle rim_m, nb::handle rim_slope) {
  const pd::Settings s = kSettings.read();
  std::vector<nb::object> keep;
  pd::Dsm d = dsm_of(dsm, keep);
  const double tr = glue::py_float(target_res);
  std::optional<double> rim;
  if (!rim_m.is_none()) rim = glue::py_float(rim_m);
  const double slope = glue::py_float(rim_slope);
  pd::KeepFn fn;
  Coverage* cov = nullptr;
  if (!keep_fn.is_none() && nb::try_cast(keep_fn, cov) && cov) {
    // The engine's own coverage test, run directly (the interpreter only reads the views).
    fn = [cov](const cv::Mat& X, const cv::Mat& Y, const cv::Mat& Z) {
      nb::gil_scoped_acquire gil;
      return cov->mask(X, Y, Z);
    };
  } else if (!keep_fn.is_none()) {
    fn = keep_of(keep_fn);
  }
  pd::GridMesh g = glue::nogil(
      [&] { return pd::grid_mesh(d, tr, fn, rim, slope, s.MIN_BLOCK_SUPPORT); });
  const size_t n = g.vsup.size();
  return nb::make_tuple(nb::cast(std::move(g.V)), nb::cast(std::move(g.F)),
                        glue::vec_to_numpy(std::move(g.vsup), {n}));
}

// The working images by image index, in the dictionary's order: cameras, and the BGR
// pixels with `with_bgr` (their arrays join `keep`).
pd::Views views_of(nb::handle views, bool with_bgr, std::vector<nb::object>& keep) {
  pd::Views out;
  for (nb::handle item : glue::items_of(views)) {
    nb::tuple kv = nb::borrow<nb::tuple>(item);
    pd::ColorView c;
    const long long id = glue::py_index(kv[0]);
    const glue::ViewFields f = glue::view_fields(kv[1], glue::kViewCamera | (with_bgr ? glue::kViewBgr : 0));
    c.cam = pd::camera_of(f.camera());
    if (with_bgr) {
      nb::object bgr = glue::contiguous(f.bgr, "uint8");
      keep.push_back(bgr);
      c.bgr = glue::mat_view(bgr);
    }
    out.emplace_back(id, std::move(c));
  }
  return out;
}

// The ranking of a host's texturing functions: valid_masks on the views, then score_views
// with one zero depth map per image size; the first label of each face.
std::vector<std::int32_t> py_best_views(nb::handle vm, nb::handle sc, nb::handle V, nb::handle F,
                                        nb::handle views, nb::handle progress) {
  nb::object np = numpy();
  nb::dict depth, zero;
  nb::list ids;
  for (nb::handle item : glue::items_of(views)) {
    nb::tuple kv = nb::borrow<nb::tuple>(item);
    const glue::ViewFields f = glue::view_fields(kv[1], glue::kViewSize);
    nb::object key = nb::make_tuple(f.h, f.w);
    if (!zero.contains(key)) zero[key] = np.attr("zeros")(key, "dtype"_a = "float32");
    depth[kv[0]] = zero[key];
    ids.append(kv[0]);
  }
  nb::object valid = glue::py_call(vm, views);
  nb::object top = glue::py_call(sc, V, F, views, depth, ids, "progress"_a = progress, "valid"_a = valid);
  nb::object lab = glue::contiguous(
      nb::tuple(top)[1].attr("__getitem__")(nb::make_tuple(nb::slice(nb::none(), nb::none(), nb::none()), 0)),
      "int32");
  auto lb = nb::cast<nb::ndarray<const std::int32_t, nb::ndim<1>, nb::c_contig>>(lab);
  return std::vector<std::int32_t>(lb.data(), lb.data() + lb.shape(0));
}

// ---------------------------------------------------------------- steps
// The Python objects of one call: a replaced step gets the very objects the caller
// passed and the other replaced steps returned, and engine values are converted once.
struct CallPy {
  nb::object dsm, views, target_res, min_cover;
  nb::object keep;                  // the vertex test a replaced coverage_fn returned
  nb::object V, F;                  // the grid mesh's arrays
  nb::object rgb, count, normals;   // what replaced steps returned
  nb::object ranking_progress;      // the progress handed to a replaced ranking or vertex_colors

  nb::object V_py(const ms::VertsRef& v) {
    if (!V.is_valid()) V = nb::cast(ms::Verts(v));
    return V;
  }
  nb::object F_py(const ms::FacesRef& f) {
    if (!F.is_valid()) F = nb::cast(ms::Faces(f));
    return F;
  }
  nb::object keep_py(const pd::KeepFn& k) {
    if (!k) return nb::none();
    if (!keep.is_valid()) keep = nb::cast(Coverage{views, min_cover});
    return keep;
  }
};

// The call on this thread whose objects the wrappers read.
using Call = glue::Current<CallPy>;

using S = pd::BuildServices;
using glue::step;
using Entries = std::vector<glue::Services<S>::Entry>;

// The host's replacements, one row per step: called with the call's objects, their
// results kept for the later steps and converted back.
Entries own_steps() {
  return {
      step<&S::coverage_fn>("coverage_fn",
                            [](nb::handle f, const pd::Views&, long long) {
                              CallPy& o = Call::objects();
                              o.keep = f(o.views, o.min_cover);
                              return keep_of(o.keep);
                            }),
      step<&S::grid_mesh>("grid_mesh",
                          [](nb::handle f, const pd::Dsm&, double, const pd::KeepFn& k) {
                            CallPy& o = Call::objects();
                            nb::object seq = nb::tuple(f(o.dsm, o.target_res, "keep_fn"_a = o.keep_py(k)));
                            if (nb::len(seq) != 3) throw velmora::ValueError("grid_mesh must return (V, F, vsup)");
                            o.V = seq[0];
                            o.F = seq[1];
                            return pd::GridMesh{glue::typed_rows<ms::Verts>(o.V, "float64", "V"),
                                                glue::typed_rows<ms::Faces>(o.F, "int32", "F"), {}};
                          }),
      step<&S::vertex_colors>("vertex_colors",
                              [](nb::handle f, const ms::VertsRef& V, const ms::FacesRef& F, const pd::Views&,
                                 const velmora::Progress&) {
                                CallPy& o = Call::objects();
                                nb::tuple ct = nb::tuple(f(o.V_py(V), o.F_py(F), o.views, "progress"_a = o.ranking_progress));
                                if (nb::len(ct) != 2) throw velmora::ValueError("vertex_colors must return (rgb, count)");
                                o.rgb = ct[0];
                                o.count = ct[1];
                                return pd::VertexColors{};
                              }),
  };
}

Entries mesh_steps() {
  return {step<&S::vertex_normals>("vertex_normals", [](nb::handle f, const ms::VertsRef& V, const ms::FacesRef& F) {
    CallPy& o = Call::objects();
    o.normals = f(o.V_py(V), o.F_py(F));
    return ms::Normals();
  })};
}

// Either of texturing's ranking functions replaced: both as the module holds them now,
// each call counted.
void wrap_ranking(S& t, nb::handle) {
  nb::object tex = nb::module_::import_("velmora.dense.texturing");
  t.best_views = [vm = glue::PyRef(tex.attr("valid_masks")), sc = glue::PyRef(tex.attr("score_views"))](
                     const ms::VertsRef& V, const ms::FacesRef& F, const pd::Views&, const velmora::Progress&) {
    nb::gil_scoped_acquire gil;
    CallPy& o = Call::objects();
    return py_best_views(vm.get(), sc.get(), o.V_py(V), o.F_py(F), o.views, o.ranking_progress);
  };
}

// The tables, made at import: the module's own steps, the mesh module's normals and
// texturing's ranking (those two modules imported again at every call).
glue::Services<S>* g_steps = nullptr;
glue::Outside<S>* g_meshing = nullptr;
glue::Outside<S>* g_ranking = nullptr;

void make_tables(nb::handle m) {
  g_steps = new glue::Services<S>(m, own_steps());
  g_meshing = new glue::Outside<S>("velmora.dense.meshing", mesh_steps());
  g_ranking = new glue::Outside<S>("velmora.dense.texturing", {{"valid_masks", wrap_ranking}, {"score_views", wrap_ranking}});
}

// texturing's candidate count, read only when the engine's own ranking runs.
int k_top_of(const S& svc) {
  if (svc.best_views) return 4;
  return (int)velmora::texturing_py::settings_table().read_from(nb::module_::import_("velmora.dense.texturing")).K_TOP;
}

// The defaults bound at load.
pd::RimDefaults g_rim;
nb::handle g_silent;

nb::object vertex_colors_py(nb::handle V, nb::handle F, nb::handle views, nb::handle progress) {
  S rank;
  g_ranking->apply(rank);
  nb::object kv, kf;
  auto v = glue::rows_ref<double>(V, "float64", "V", kv, false);
  auto f = glue::rows_ref<std::int32_t>(F, "int32", "F", kf, false);
  std::vector<nb::object> keep;
  const pd::Views vs = views_of(views, true, keep);
  CallPy o;
  o.V = nb::borrow(V), o.F = nb::borrow(F), o.views = nb::borrow(views), o.ranking_progress = nb::borrow(progress);
  const int k_top = k_top_of(rank);
  const S run = pd::with_engine_steps(std::move(rank), pd::Settings{}, g_rim, k_top);
  const velmora::Progress pr = glue::progress_fn(progress);
  Call::In in(o);
  pd::VertexColors r = glue::nogil([&] { return run.vertex_colors(v, f, vs, pr); });
  return nb::make_tuple(nb::cast(std::move(r.rgb)), nb::int_(r.textured));
}

nb::object build_py(nb::handle dsm, nb::handle views, nb::handle target_res, nb::handle progress,
                    nb::handle min_cover) {
  S svc;
  g_meshing->apply(svc);
  const pd::Settings s = kSettings.read();
  g_steps->apply(svc);
  CallPy o;
  o.dsm = nb::borrow(dsm), o.views = nb::borrow(views), o.target_res = nb::borrow(target_res);
  o.min_cover = nb::borrow(min_cover), o.ranking_progress = nb::borrow(g_silent);

  // What the engine's own steps read, converted for those that run.
  pd::BuildRequest q;
  q.target_res = glue::py_float(target_res);
  q.cover = !min_cover.is_none() && glue::py_truth(min_cover);
  const pd::BuildInputs need = pd::build_inputs(svc, q.cover);
  std::vector<nb::object> keep;
  if (need.dsm) q.dsm = dsm_of(dsm, keep);
  if (need.min_cover) q.min_cover = glue::py_index(min_cover);
  if (need.views) q.views = views_of(views, need.bgr, keep);
  if (!svc.vertex_colors) g_ranking->apply(svc);
  const int k_top = svc.vertex_colors ? 4 : k_top_of(svc);
  const S run = pd::with_engine_steps(std::move(svc), s, g_rim, k_top);

  const velmora::Progress pr = glue::progress_fn(progress);
  pd::Built b;
  {
    Call::In in(o);
    b = glue::nogil([&] { return pd::build(q, run, pr); });
  }
  nb::dict out;
  out["V"] = o.V.is_valid() ? o.V : nb::cast(std::move(b.mesh.V));
  out["F"] = o.F.is_valid() ? o.F : nb::cast(std::move(b.mesh.F));
  out["rgb"] = o.rgb.is_valid() ? o.rgb : nb::cast(std::move(b.colors.rgb));
  out["normals"] = o.normals.is_valid() ? o.normals : nb::cast(std::move(b.normals));
  out["seconds"] = nb::float_(b.seconds);
  out["tiles"] = nb::int_(1);
  out["textured_faces"] = o.count.is_valid() ? o.count : nb::int_(b.colors.textured);
  return out;
}

}  // namespace

VELMORA_MODULE(pendrake, m) {
  glue::init_module(m);
  m.attr("__doc__") =
      "Luoi 2,5D tu DSM: mot dinh moi khoi o, hai tam giac huong len moi o vuong, chi giu "
      "noi du anh nhin thay, mau dinh tu anh tot nhat.";
  const pd::Settings s0 = kSettings.from_env();
  kSettings.define(m, s0);
  g_rim.rim_m = s0.RIM_M;
  g_rim.rim_slope = s0.RIM_SLOPE;
  g_silent = nb::cpp_function([](nb::handle) {}).release();

  nb::class_<Coverage>(m, "_Coverage")
      .def("__call__",
           [](const Coverage& c, nb::handle X, nb::handle Y, nb::handle Z) {
             return call_coverage(c, X, Y, Z);
           },
           "X"_a, "Y"_a, "Z"_a);

  m.def(
      "coverage_fn",
      [](nb::handle views, nb::handle min_cover) {
        return Coverage{nb::borrow(views), nb::borrow(min_cover)};
      },
      "views"_a.none(), "min_cover"_a.none() = nb::int_(s0.MIN_COVER));

  m.def("grid_mesh", &grid_mesh_py, "dsm"_a, "target_res"_a = nb::float_(s0.TARGET_RES_M),
        "keep_fn"_a.none() = nb::none(), "rim_m"_a.none() = nb::float_(s0.RIM_M),
        "rim_slope"_a = nb::float_(s0.RIM_SLOPE));

  m.def("vertex_colors", &vertex_colors_py, "V"_a, "F"_a, "views"_a.none(),
        "progress"_a = nb::cpp_function([](nb::handle) {}),
        "Mau dinh: moi mat lay mau tai tam mat tu anh tot nhat (goc nhin * do phan giai), "
        "dinh = trung binh cac mat ke.");

  m.def("build", &build_py, "dsm"_a, "views"_a.none(), "target_res"_a = nb::float_(s0.TARGET_RES_M),
        "progress"_a.none() = nb::none(), "min_cover"_a.none() = nb::int_(s0.MIN_COVER));

  // The replaceable steps as they stand at import.
  make_tables(m);
}
