// velmora.dense.pendrake: the 2.5D mesh of a DSM, restricted to what enough working
// images see, with vertex colours from the best view. Converts and dispatches; the
// engine (dense/pendrake) computes.
#include <nanobind/eigen/dense.h>
#include <nanobind/ndarray.h>
#include <nanobind/stl/string.h>

#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/errors.hpp"
#include "base/pyformat.hpp"
#include "dense/pendrake/colors.hpp"
#include "dense/pendrake/coverage.hpp"
#include "dense/pendrake/grid_mesh.hpp"
#include "dense/pendrake/settings.hpp"
#include "dense/sorvil/view.hpp"
#include "dense/texturing/scoring.hpp"
#include "glue/convert/arrays.hpp"
#include "glue/convert/depth.hpp"
#include "glue/convert/eigen.hpp"
#include "glue/glue.hpp"
#include "glue/host.hpp"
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

// The camera of a View (or of any record with the same fields), read now.
pd::Cam cam_of(nb::handle v) {
  pd::Cam c;
  c.fx = glue::py_float(v.attr("fx"));
  c.fy = glue::py_float(v.attr("fy"));
  c.cx = glue::py_float(v.attr("cx"));
  c.cy = glue::py_float(v.attr("cy"));
  c.Rcw = glue::mat3(v.attr("Rcw"), "Rcw");
  c.C = glue::vec3(v.attr("C"), "C");
  c.w = glue::py_index(v.attr("w"));
  c.h = glue::py_index(v.attr("h"));
  return c;
}

std::vector<pd::Cam> cams_of(nb::handle views) {
  std::vector<pd::Cam> cams;
  for (nb::handle v : views.attr("values")()) cams.push_back(cam_of(v));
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
  nb::object np = numpy();
  nb::object shape = np.attr("shape")(Z);
  nb::object x = glue::contiguous(np.attr("ravel")(X), "float64");
  nb::object y = glue::contiguous(np.attr("ravel")(Y), "float64");
  nb::object z = glue::contiguous(np.attr("ravel")(Z), "float64");
  const size_t n = nb::len(z);
  if (nb::len(x) != n || nb::len(y) != n)
    throw velmora::ValueError("X, Y and Z must have the same number of elements");
  std::vector<pd::Cam> cams = cams_of(c.views);
  const long long mc = glue::py_index(c.min_cover);
  auto px = nb::cast<nb::ndarray<const double, nb::ndim<1>, nb::c_contig>>(x);
  auto py = nb::cast<nb::ndarray<const double, nb::ndim<1>, nb::c_contig>>(y);
  auto pz = nb::cast<nb::ndarray<const double, nb::ndim<1>, nb::c_contig>>(z);
  std::vector<std::uint8_t> ok(n);
  glue::nogil([&] {
    std::vector<std::int32_t> cnt = pd::coverage_counts(cams, px.data(), py.data(), pz.data(), n);
    for (size_t k = 0; k < n; ++k) ok[k] = cnt[k] >= mc;
  });
  nb::object out = glue::vec_to_numpy(std::move(ok), {n});
  return out.attr("view")("bool").attr("reshape")(shape);
}

// The DSM tuple (x0, y1, Z, res, support) as the engine's grid (float32 copies when the
// arrays are of another kind).
pd::Dsm dsm_of(nb::handle dsm, std::vector<nb::object>& keep) {
  nb::object np = numpy();
  nb::tuple t = nb::tuple(dsm);
  if (nb::len(t) != 5) throw velmora::ValueError("a DSM is (x0, y1, Z, res, support)");
  pd::Dsm d;
  d.x0 = glue::py_float(t[0]);
  d.y1 = glue::py_float(t[1]);
  d.res = glue::py_float(t[3]);
  nb::object Z = glue::contiguous(t[2], "float32");
  nb::object S = glue::contiguous(np.attr("greater")(np.attr("asarray")(t[4]), 0), "float32");
  if (nb::cast<int>(Z.attr("ndim")) != 2) throw velmora::ValueError("the DSM heights must be 2-D");
  if (!np.attr("shape")(Z).equal(np.attr("shape")(S)))
    throw velmora::ValueError("the support mask must have the heights' shape");
  keep.push_back(Z);
  keep.push_back(S);
  d.Z = glue::mat_view(Z);
  d.support = glue::mat_view(S);
  return d;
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
    nb::object f = nb::borrow(keep_fn);
    fn = [f](const cv::Mat& X, const cv::Mat& Y, const cv::Mat& Z) {
      nb::gil_scoped_acquire gil;
      nb::object r = glue::py_call(f, glue::mat_to_numpy(X.clone()), glue::mat_to_numpy(Y.clone()),
                                   glue::mat_to_numpy(Z.clone()));
      nb::object np = numpy();
      nb::object b = np.attr("broadcast_to")(np.attr("asarray")(r, "dtype"_a = "bool"),
                                             nb::make_tuple(Z.rows, Z.cols));
      nb::object u = glue::contiguous(b, "uint8");
      return glue::mat_view(u).clone();
    };
  }
  pd::GridMesh g = glue::nogil(
      [&] { return pd::grid_mesh(d, tr, fn, rim, slope, s.MIN_BLOCK_SUPPORT); });
  const size_t n = g.vsup.size();
  return nb::make_tuple(nb::cast(std::move(g.V)), nb::cast(std::move(g.F)),
                        glue::vec_to_numpy(std::move(g.vsup), {n}));
}

template <class T>
Eigen::Map<const Eigen::Matrix<T, Eigen::Dynamic, 3, Eigen::RowMajor>> rows3(
    nb::handle a, const char* dtype, const char* what, std::vector<nb::object>& keep) {
  nb::object c = glue::contiguous(a, dtype);
  nb::tuple shape = nb::cast<nb::tuple>(c.attr("shape"));
  if (shape.size() == 1 && nb::cast<long long>(shape[0]) == 0) return {nullptr, 0, 3};
  if (shape.size() != 2 || nb::cast<long long>(shape[1]) != 3)
    throw velmora::ValueError(std::string(what) + " must have shape (n, 3)");
  keep.push_back(c);
  auto arr = nb::cast<nb::ndarray<const T, nb::ndim<2>, nb::c_contig>>(c);
  return {arr.data(), (Eigen::Index)arr.shape(0), 3};
}

nb::object vertex_colors_py(nb::handle V, nb::handle F, nb::handle views, nb::handle progress) {
  nb::object tex = nb::module_::import_("velmora.dense.texturing");
  nb::object np = numpy();
  nb::dict vd;  // dict(views.items())
  if (PyDict_MergeFromSeq2(vd.ptr(), views.attr("items")().ptr(), 1) < 0) throw nb::python_error();
  std::vector<nb::object> keep;
  auto v = rows3<double>(V, "float64", "V", keep);
  auto f = rows3<std::int32_t>(F, "int32", "F", keep);
  std::vector<std::int32_t> best;
  nb::object vm = tex.attr("valid_masks"), sc = tex.attr("score_views");
  if (glue::is_own_function(vm, "velmora.dense.texturing", "valid_masks") &&
      glue::is_own_function(sc, "velmora.dense.texturing", "score_views")) {
    // The texturing engine itself: masks and scores without the interpreter.
    std::deque<velmora::sorvil::View> store;
    velmora::texturing::ViewSet set;
    velmora::texturing::MapSet depth;
    std::map<std::pair<int, int>, cv::Mat> zero;
    std::vector<long long> ids;
    for (auto [id, view] : vd) {
      const long long key = glue::py_index(id);
      velmora::sorvil::View& e = store.emplace_back();
      const pd::Cam c = cam_of(view);
      e.set_camera((int)c.w, (int)c.h, c.fx, c.fy, c.cx, c.cy, c.Rcw, c.C);
      e.i = (int)key;
      nb::object bgr = glue::contiguous(view.attr("bgr"), "uint8");
      keep.push_back(bgr);
      e.bgr = glue::mat_view(bgr);
      set.add(key, &e);
      auto [it, fresh] = zero.try_emplace({e.h, e.w});
      if (fresh) it->second = cv::Mat::zeros(e.h, e.w, CV_32F);
      depth.add(key, it->second);
      ids.push_back(key);
    }
    velmora::texturing::ScoreOptions opt;
    opt.k_top = (int)glue::py_index(tex.attr("K_TOP"));
    const velmora::Progress pr = glue::progress_fn(progress);
    glue::nogil([&] {
      velmora::texturing::MapSet valid = velmora::texturing::valid_masks(set);
      velmora::texturing::Candidates c =
          velmora::texturing::score_views(v, f, set, depth, ids, opt, pr, &valid);
      best.resize((size_t)c.m);
      for (long long i = 0; i < c.m; ++i) best[(size_t)i] = c.k > 0 ? c.l[(size_t)(i * c.k)] : -1;
    });
  } else {
    // One zero depth map per image size: no face is occluded here.
    nb::dict depth, zero;
    nb::list ids;
    for (auto [id, view] : vd) {
      nb::object key = nb::make_tuple(view.attr("h"), view.attr("w"));
      if (!zero.contains(key)) zero[key] = np.attr("zeros")(key, "dtype"_a = "float32");
      depth[id] = zero[key];
      ids.append(id);
    }
    nb::object valid = glue::py_call(vm, views);
    nb::object top = glue::py_call(sc, V, F, views, depth, ids, "progress"_a = progress, "valid"_a = valid);
    nb::object lab = glue::contiguous(nb::tuple(top)[1].attr("__getitem__")(
                                          nb::make_tuple(nb::slice(nb::none(), nb::none(), nb::none()), 0)),
                                      "int32");
    auto lb = nb::cast<nb::ndarray<const std::int32_t, nb::ndim<1>, nb::c_contig>>(lab);
    best.assign(lb.data(), lb.data() + lb.shape(0));
  }
  std::map<long long, pd::ColorView> cvs;
  for (std::int32_t id : best) {
    if (id < 0 || cvs.count(id)) continue;
    nb::object view = views[nb::int_(id)];
    pd::ColorView c;
    c.cam = cam_of(view);
    nb::object bgr = glue::contiguous(view.attr("bgr"), "uint8");
    keep.push_back(bgr);
    c.bgr = glue::mat_view(bgr);
    if (c.bgr.channels() != 3) throw velmora::ValueError("a view's bgr must be (h, w, 3)");
    cvs.emplace(id, std::move(c));
  }
  pd::VertexColors r = glue::nogil([&] { return pd::colors_from_best(v, f, cvs, best); });
  return nb::make_tuple(nb::cast(std::move(r.rgb)), nb::int_(r.textured));
}

// Originals of the module's steps, as bound at import: build runs a step that a host has
// not replaced without entering the interpreter's call machinery.
// (Held for the life of the process: never released after the interpreter is gone.)
nb::handle g_orig_grid, g_orig_cover, g_orig_colors, g_rim_m, g_rim_slope;

nb::object build_py(nb::module_ m, nb::handle dsm, nb::handle views, nb::handle target_res,
                    nb::handle progress, nb::handle min_cover) {
  nb::object mesh = nb::module_::import_("velmora.dense.meshing");
  nb::object time = nb::module_::import_("time");
  const double t0 = nb::cast<double>(time.attr("time")());
  nb::object keep = nb::none();
  if (!min_cover.is_none() && glue::py_truth(min_cover)) {
    nb::object cf = m.attr("coverage_fn");
    if (cf.is(g_orig_cover)) {
      keep = nb::cast(Coverage{nb::borrow(views), nb::borrow(min_cover)});
    } else {
      keep = glue::py_call(cf, views, min_cover);
    }
  }
  nb::object gm = m.attr("grid_mesh");
  nb::object res;
  if (gm.is(g_orig_grid)) {
    res = grid_mesh_py(dsm, target_res, keep, g_rim_m, g_rim_slope);
  } else {
    res = glue::py_call(gm, dsm, target_res, "keep_fn"_a = keep);
  }
  nb::object V, F, vsup;
  {
    nb::object seq = nb::tuple(res);
    if (nb::len(seq) != 3) throw velmora::ValueError("grid_mesh must return (V, F, vsup)");
    V = seq[0];
    F = seq[1];
  }
  const long long n = (long long)nb::len(V), nf = (long long)nb::len(F);
  const std::string line = "  Lưới 2,5D từ DSM: ô " + velmora::py_format(glue::py_float(target_res), "g") +
                           " m, " + velmora::py_format(n, ",") + " đỉnh, " +
                           velmora::py_format(nf, ",") + " tam giác";
  glue::progress_fn(progress)(line);
  nb::object silent = nb::cpp_function([](nb::handle) {});
  nb::object vc = m.attr("vertex_colors");
  nb::object cres = vc.is(g_orig_colors) ? vertex_colors_py(V, F, views, silent)
                                         : glue::py_call(vc, V, F, views, "progress"_a = silent);
  nb::tuple ct = nb::tuple(cres);
  if (nb::len(ct) != 2) throw velmora::ValueError("vertex_colors must return (rgb, count)");
  nb::object normals = glue::py_call(mesh.attr("vertex_normals"), V, F);
  const double t1 = nb::cast<double>(time.attr("time")());
  nb::dict out;
  out["V"] = V;
  out["F"] = F;
  out["rgb"] = ct[0];
  out["normals"] = normals;
  out["seconds"] = nb::float_(t1 - t0);
  out["tiles"] = nb::int_(1);
  out["textured_faces"] = ct[1];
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
  // The defaults bound at load.
  g_rim_m = nb::float_(s0.RIM_M).release();
  g_rim_slope = nb::float_(s0.RIM_SLOPE).release();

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

  m.def(
      "build",
      [m](nb::handle dsm, nb::handle views, nb::handle target_res, nb::handle progress,
          nb::handle min_cover) { return build_py(m, dsm, views, target_res, progress, min_cover); },
      "dsm"_a, "views"_a.none(), "target_res"_a = nb::float_(s0.TARGET_RES_M),
      "progress"_a.none() = nb::none(), "min_cover"_a.none() = nb::int_(s0.MIN_COVER));

  g_orig_grid = nb::object(m.attr("grid_mesh")).release();
  g_orig_cover = nb::object(m.attr("coverage_fn")).release();
  g_orig_colors = nb::object(m.attr("vertex_colors")).release();
}
