// The camera model: `cam_matrix`, `dist_coeffs`, `undist_maps` (with the module's map
// cache) and `transform_for`.
#include <nanobind/stl/pair.h>

#include "glue/convert/eigen.hpp"
#include "glue/convert/mosaic.hpp"
#include "glue/glue.hpp"
#include "photo/brasken/bind.hpp"
#include "photo/brasken/brasken_meta.hpp"
#include "photo/brasken/camera.hpp"
#include "photo/brasken/mosaic/prepared.hpp"

namespace nb = nanobind;
namespace glue = velmora::glue;
namespace bk = velmora::brasken;
using velmora::brasken::Settings;

namespace {

nb::handle g_module;  // brasken itself, for _MAPS and _MAPS_LOCK at call time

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

}  // namespace

namespace velmora::brasken_py {

void bind_camera(nb::module_& m) {
  g_module = m;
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
        return glue::map_transform_py(T);
      },
      nb::arg("m"), nb::arg("E0"), nb::arg("N0"), nb::arg("dE") = 0.0, nb::arg("dN") = 0.0);

}

}  // namespace velmora::brasken_py
