// velmora.photo.brasken: photo metadata, camera model, features, listing, seam grid,
// and the fast 2D mosaic.
#include <nanobind/stl/optional.h>
#include <nanobind/stl/pair.h>

#include "glue/convert/eigen.hpp"
#include "glue/glue.hpp"
#include "photo/brasken/camera.hpp"
#include "photo/brasken/features.hpp"
#include "photo/brasken/listing.hpp"
#include "photo/brasken/meta.hpp"
#include "photo/brasken/brasken_meta.hpp"
#include "photo/brasken/bind.hpp"
#include "photo/brasken/mosaic/prepared.hpp"
#include "photo/brasken/priority.hpp"
#include "photo/brasken/settings.hpp"

namespace nb = nanobind;
namespace glue = velmora::glue;
using velmora::brasken::Settings;

namespace {

glue::Settings<Settings> kSettings = {
    {"FEATHER_SHARPNESS", &Settings::FEATHER_SHARPNESS},
    {"EDGE_RAMP", &Settings::EDGE_RAMP},
    {"EDGE_TRIM", &Settings::EDGE_TRIM},
    {"DEV_STAGES", &Settings::DEV_STAGES},
    {"COLOR_BALANCE", &Settings::COLOR_BALANCE},
    {"NEG", &Settings::NEG},
    {"TILE", &Settings::TILE},
    {"TILE_WORKERS", &Settings::TILE_WORKERS},
    {"MULTIBAND", &Settings::MULTIBAND},
    {"MB_LEVELS", &Settings::MB_LEVELS},
    {"MB_PAD", &Settings::MB_PAD},
    {"WEIGHT_DOWN", &Settings::WEIGHT_DOWN},
    {"MAX_SIDE_OUT", &Settings::MAX_SIDE_OUT},
    {"FEATURE_SIDE", &Settings::FEATURE_SIDE},
    {"NEIGHBORS", &Settings::NEIGHBORS},
    {"RANSAC_TOL_M", &Settings::RANSAC_TOL_M},
    {"MAX_REL_ROT_DEG", &Settings::MAX_REL_ROT_DEG},
    {"OPP_ROT_DEG", &Settings::OPP_ROT_DEG},
    {"OPP_ROT_TOL", &Settings::OPP_ROT_TOL},
    {"MAX_REL_SCALE", &Settings::MAX_REL_SCALE},
    {"PTS_PER_PAIR", &Settings::PTS_PER_PAIR},
    {"POS_SIGMA_DEFAULT", &Settings::POS_SIGMA_DEFAULT},
    {"YAW_SIGMA_DEG", &Settings::YAW_SIGMA_DEG},
    {"SCALE_SIGMA", &Settings::SCALE_SIGMA},
    {"WEAK_POS_SIGMA", &Settings::WEAK_POS_SIGMA},
    {"SEAM_IMG_PX", &Settings::SEAM_IMG_PX},
    {"SEAM_MAX_GRID", &Settings::SEAM_MAX_GRID},
    {"SEAM_BUDGET_BYTES", &Settings::SEAM_BUDGET_BYTES},
    {"SEAM_FEATHER_M", &Settings::SEAM_FEATHER_M},
};

// The processor count as the interpreter reports it (0 when unknown).
long long cpu_count() {
  nb::object n = nb::module_::import_("os").attr("cpu_count")();
  return n.is_none() ? 0 : nb::cast<long long>(n);
}

nb::handle g_module;  // brasken itself, for Meta, _MAPS and _MAPS_LOCK at call time

nb::str latin1(const std::string& b) {
  return nb::steal<nb::str>(PyUnicode_DecodeLatin1(b.data(), (Py_ssize_t)b.size(), nullptr));
}

nb::object matrix_to_numpy(const double* data, size_t rows, size_t cols) {
  std::vector<double> v(data, data + rows * cols);
  return glue::vec_to_numpy(std::move(v), {rows, cols});
}

using velmora::glue::mat3_to_numpy;

velmora::brasken::Dewarp require_dewarp(nb::handle m) {
  auto d = velmora::brasken_py::dewarp_from_py(m.attr("dewarp"));
  if (!d) throw nb::type_error("'NoneType' object is not subscriptable");
  return *d;
}

// Python's threading.Lock held for one short step; released on every path out.
template <class F>
auto with_lock(nb::handle lock, F&& f) {
  lock.attr("acquire")();
  try {
    auto r = f();
    lock.attr("release")();
    return r;
  } catch (...) {
    lock.attr("release")();
    throw;
  }
}

// The features' cap on the number of keypoints from the host's detector argument: None
// (no cap), an integer, or an object exposing `nfeatures` or `getNFeatures()`.
int sift_nfeatures(nb::handle sift) {
  if (sift.is_none()) return 0;
  if (PyLong_Check(sift.ptr()) && !PyBool_Check(sift.ptr())) return nb::cast<int>(sift);
  if (nb::hasattr(sift, "getNFeatures")) return nb::cast<int>(sift.attr("getNFeatures")());
  if (nb::hasattr(sift, "nfeatures")) return nb::cast<int>(sift.attr("nfeatures"));
  throw nb::type_error("sift must be None, a feature count or a detector with nfeatures");
}

}  // namespace

VELMORA_MODULE(brasken, m) {
  glue::init_module(m);
  // The coverage module loads with brasken; a failure there fails this import.
  glue::bind_import(m, "cressin", "velmora.photo.cressin");

  Settings s;
  s.COLOR_BALANCE = glue::env_switch("VELMORA_COLORBAL", true);
  long long tw = glue::env_int("VELMORA_TILE_WORKERS", 0);
  s.TILE_WORKERS = tw != 0 ? tw : velmora::brasken::default_tile_workers(cpu_count());
  s.MULTIBAND = glue::env_switch("VELMORA_MULTIBAND", true);
  kSettings.define(m, s);

  m.attr("INFO") = nb::dict();
  nb::object builtins = nb::module_::import_("builtins");
  nb::dict ns;
  ns["__module__"] = m.attr("__name__");
  ns["__qualname__"] = nb::str("Cancelled");
  m.attr("Cancelled") =
      builtins.attr("type")(nb::str("Cancelled"), nb::make_tuple(builtins.attr("Exception")), ns);
  glue::make_record_class(m, "Meta");
  m.attr("_MAPS") = nb::dict();
  m.attr("_MAPS_LOCK") = nb::module_::import_("threading").attr("Lock")();

  g_module = m;
  namespace bk = velmora::brasken;
  namespace bp = velmora::brasken_py;

  m.def(
      "_xmp",
      [](nb::handle path) {
        std::string p = bp::fs_path(path);
        bk::XmpMap x = glue::nogil([&] { return bk::read_xmp(p); });
        nb::dict d;
        for (const auto& [k, v] : x.items) d[latin1(k)] = latin1(v);
        return d;
      },
      nb::arg("path"));

  m.def(
      "_exif_gps",
      [](nb::handle path) -> nb::object {
        std::string p;
        try {
          p = bp::fs_path(path);
        } catch (const nb::python_error&) {
          return nb::none();
        } catch (const std::exception&) {
          return nb::none();
        }
        auto g = glue::nogil([&] { return bk::exif_gps(p); });
        if (!g) return nb::none();
        return nb::make_tuple((*g)[0], (*g)[1], (*g)[2]);
      },
      nb::arg("path").none());

  m.def(
      "oriented_size",
      [](nb::handle im) {
        std::string p = bp::fs_path(im);
        auto wh = glue::nogil([&] { return bk::oriented_size(p); });
        return nb::make_tuple(wh.first, wh.second);
      },
      nb::arg("im"));

  m.def(
      "read_meta",
      [](nb::handle path) -> nb::object {
        std::string p = bp::fs_path(path);
        nb::str text = nb::str(path);
        Settings s = kSettings.read();
        auto r = glue::nogil([&] { return bk::read_meta(s, p); });
        if (!r) return nb::none();
        return bp::meta_to_py(*r, g_module.attr("Meta"), text);
      },
      nb::arg("path"));

  m.def(
      "cam_matrix",
      [](nb::handle m, double sx, double sy) {
        bk::Dewarp d = require_dewarp(m);
        double w = nb::cast<double>(m.attr("w")), h = nb::cast<double>(m.attr("h"));
        return mat3_to_numpy(bk::cam_matrix(d, w, h, sx, sy));
      },
      nb::arg("m"), nb::arg("sx") = 1.0, nb::arg("sy") = 1.0);

  m.def(
      "dist_coeffs",
      [](nb::handle m) {
        auto dc = bk::dist_coeffs(require_dewarp(m));
        return glue::vec_to_numpy(std::vector<double>(dc.begin(), dc.end()), {5});
      },
      nb::arg("m"));

  m.def(
      "undist_maps",
      [](nb::handle m, long long ww, long long hh) -> nb::object {
        bk::Dewarp d = require_dewarp(m);
        nb::object w = m.attr("w"), h = m.attr("h");
        nb::object key = nb::make_tuple(m.attr("dewarp"), w, h, ww, hh);
        nb::object lock = g_module.attr("_MAPS_LOCK");
        nb::object hit = with_lock(lock, [&] {
          nb::object cache = g_module.attr("_MAPS");
          return nb::object(cache.attr("get")(key));
        });
        if (!hit.is_none()) return hit;
        if (ww <= 0 || hh <= 0 || ww > INT32_MAX || hh > INT32_MAX)
          throw nb::value_error("decoded size must be positive");
        long long wi = nb::cast<long long>(w), hi = nb::cast<long long>(h);
        // The engine's one map cache computes them (outside every lock, without the
        // interpreter lock); the arrays share its buffers, so the tile threads and the
        // host hold one copy of the maps.
        auto maps = glue::nogil([&] { return bk::undist_maps(d, wi, hi, (int)ww, (int)hh); });
        nb::object pair =
            nb::make_tuple(glue::mat_to_numpy(maps->map1), glue::mat_to_numpy(maps->map2));
        with_lock(lock, [&] {
          nb::object cache = g_module.attr("_MAPS");
          if (nb::len(cache) >= 4) cache.attr("clear")();
          cache[key] = pair;
          return 0;
        });
        return pair;
      },
      nb::arg("m"), nb::arg("ww"), nb::arg("hh"));

  m.def(
      "transform_for",
      [](nb::handle m, double E0, double N0, double dE, double dN) {
        bk::MapTransform T = bk::transform_for(
            nb::cast<double>(m.attr("yaw")), nb::cast<double>(m.attr("gsd")),
            nb::cast<double>(m.attr("w")), nb::cast<double>(m.attr("h")), E0, N0, dE, dN);
        Eigen::Matrix<double, 2, 2, Eigen::RowMajor> L = T.L;
        return nb::make_tuple(matrix_to_numpy(L.data(), 2, 2),
                              glue::vec_to_numpy(std::vector<double>{T.t[0], T.t[1]}, {2}));
      },
      nb::arg("m"), nb::arg("E0"), nb::arg("N0"), nb::arg("dE") = 0.0, nb::arg("dN") = 0.0);

  m.def(
      "compute_features",
      [](nb::handle m, nb::handle sift) {
        bk::MetaRecord r = bp::camera_from_py(m);
        int nfeat = sift_nfeatures(sift);
        Settings s = kSettings.read();
        double mean = 0.0;
        auto f = glue::nogil([&] { return bk::compute_features(s, r, nullptr, nfeat, &mean); });
        if (!f) return nb::make_tuple(nb::none(), nb::none(), mean);
        size_t n = f->pts.size();
        std::vector<float> pts(2 * n);
        for (size_t i = 0; i < n; ++i) pts[2 * i] = f->pts[i].x, pts[2 * i + 1] = f->pts[i].y;
        return nb::make_tuple(glue::vec_to_numpy(std::move(pts), {n, 2}),
                              glue::mat_to_numpy(f->des), f->mean);
      },
      nb::arg("m"), nb::arg("sift").none());

  m.def("lower_priority", [] {
    long long n = cpu_count();
    velmora::brasken::lower_priority(n);
  });

  m.def(
      "list_images",
      [](nb::object folder) {
        nb::object path = nb::module_::import_("pathlib").attr("Path")(folder);
        std::string text = nb::cast<std::string>(nb::str(path));
        auto names = glue::nogil([&] { return velmora::brasken::list_image_names(text); });
        nb::list out;
        for (const auto& n : names)
          out.append(nb::str(path.attr("__truediv__")(nb::str(n.c_str()))));
        return out;
      },
      nb::arg("folder"));

  m.def(
      "seam_factor",
      [](double foot_m, double n_img, double res, double W, double H) {
        return velmora::brasken::seam_factor(kSettings.read(), foot_m, n_img, res, W, H);
      },
      nb::arg("foot_m"), nb::arg("n_img"), nb::arg("res"), nb::arg("W"), nb::arg("H"));

  bp::bind_placement(m, kSettings);
  bp::bind_mosaic(m, kSettings);
  bp::bind_driver(m, kSettings);
}
