// velmora.dense.skarrel (stand-in): the LiDAR prior surface of the depth step. Surface reads
// a LAS or LAZ cloud (LAZ through the host's laspy + lazrs) into a highest-point grid in
// the record's frame; render, depth_span, merge_init and fill serve the depth driver.
#include <nanobind/ndarray.h>
#include <nanobind/stl/string.h>

#include <optional>

#include "base/errors.hpp"
#include "dense/skarrel_settings.hpp"
#include "glue/convert/arrays.hpp"
#include "glue/convert/depth.hpp"
#include "glue/convert/eigen.hpp"
#include "glue/convert/records.hpp"
#include "glue/convert/sequence.hpp"
#include "glue/glue.hpp"
#include "glue/host.hpp"
#include "glue/laz.hpp"
#include "platform/skarrel/skarrel.hpp"

namespace nb = nanobind;
namespace glue = velmora::glue;
namespace sk = velmora::skarrel;
using namespace nb::literals;

namespace {

// Python arguments are turned into engine values first, the heavy engine calls then run inside
// glue::nogil, and their results are wrapped as numpy arrays afterwards, so the lambdas that run
// without the interpreter lock work on C++ values. A Surface has to be built from a cloud before
// render or fill can use it, while depth_span and merge_init take plain depth grids. The engine's
// constants live as attributes on the module, and the calls that need them read them back through
// settings_of at their start, so a value changed on the module applies from the next call.
sk::Settings settings_of(nb::handle m) { return velmora::skarrel_py::settings_from(m); }

}  // namespace

VELMORA_MODULE(skarrel, m) {
  glue::init_module(m);
  m.attr("__doc__") = "Be mat LiDAR (LAS/LAZ) lam moi va lap cho ban do do sau (thay cho module cua nen tang).";
  // A default-constructed Settings supplies the values the module's constants start with.
  const sk::Settings d;
  velmora::skarrel_py::settings_table().define(m, d);
  // A handle holds no reference, so the lambdas that capture it do not keep the module alive in a
  // cycle.
  nb::handle mod = m;

  nb::class_<sk::Surface>(m, "Surface")
      .def(
          "__init__",
          [mod](sk::Surface* self, nb::handle path, nb::handle fennik, nb::handle crs, nb::handle cell,
                nb::handle dz) {
            const sk::Settings s = settings_of(mod);
            const std::string p = glue::fs_path(path);
            std::optional<std::string> c;
            // None leaves the optional empty, which tells the engine that nothing was given. Any
            // other value passes through str(), so the integer 32648 and the text "32648" arrive
            // alike.
            if (!crs.is_none()) c = nb::cast<std::string>(nb::str(crs));
            std::optional<double> ce, z;
            if (!cell.is_none()) ce = glue::py_float(cell);
            if (!dz.is_none()) z = glue::py_float(dz);
            nb::object origin = fennik.attr("origin");
            const std::array<double, 2> o = {glue::py_float(nb::object(origin[nb::int_(0)])),
                                             glue::py_float(nb::object(origin[nb::int_(1)]))};
            const long long epsg = glue::py_index(fennik.attr("epsg"));
            const std::vector<double> C = glue::doubles(fennik.attr("C")), X = glue::doubles(fennik.attr("X"));
            sk::Surface g = glue::nogil([&] {
              return sk::read_surface(p, c, epsg, o, C, X, ce, z, s, glue::laz_blocks);
            });
            // nanobind passes storage that is allocated but not yet constructed, hence the
            // placement new. Reading into a local first means that a failed read throws before
            // anything is constructed there.
            new (self) sk::Surface(std::move(g));
          },
          "path"_a, "fennik"_a, "crs"_a.none() = nb::none(), "cell"_a.none() = nb::none(),
          "dz"_a.none() = nb::none())
      .def_prop_ro("info", [](const sk::Surface& g) { return glue::fact_py(g.info); })
      .def_prop_ro("shape", [](const sk::Surface& g) { return nb::make_tuple(g.H, g.W); })
      .def_prop_ro("x0", [](const sk::Surface& g) { return g.x0; })
      .def_prop_ro("y1", [](const sk::Surface& g) { return g.y1; })
      .def_prop_ro("cell", [](const sk::Surface& g) { return g.cell; })
      .def_prop_ro("Z", [](const sk::Surface& g) {
        // The grid is copied on each access, so writing to the returned array leaves the surface
        // unchanged. Code that needs Z repeatedly should hold on to the array.
        return glue::vec_to_numpy(std::vector<float>(g.z), {(size_t)g.H, (size_t)g.W});
      });

  m.def(
      "render",
      [](const sk::Surface& g, nb::handle view) {
        velmora::sorvil::View v = glue::attr_camera(view);
        auto r = glue::nogil([&] { return sk::render(g, v); });
        return nb::make_tuple(glue::mat_to_numpy(r.first), glue::mat_to_numpy(r.second));
      },
      "surf"_a, "view"_a, "Do sau (truc z camera) va phap tuyen (he camera) cua be mat LiDAR trong anh.");
  m.def(
      "depth_span",
      [](nb::handle ld, double lo, double hi) {
        cv::Mat d = glue::owned_mat(ld, "float32");
        auto r = sk::depth_span(d, lo, hi);
        return nb::make_tuple(r.first, r.second);
      },
      "ldepth"_a, "lo"_a, "hi"_a, "Khoang do sau mo rong theo phan vi 1-99 % cua do sau LiDAR.");
  m.def(
      "merge_init",
      [mod](nb::handle d, nb::handle n, nb::handle c, nb::handle ld, nb::handle ln) {
        const sk::Settings s = settings_of(mod);
        cv::Mat dm = glue::owned_mat(d, "float32"), nm = glue::owned_mat(n, "float32"), cm = glue::owned_mat(c, "float32");
        cv::Mat lm = glue::owned_mat(ld, "float32"), lnm = glue::owned_mat(ln, "float32");
        sk::Merge r = glue::nogil([&] { return sk::merge_init(dm, nm, cm, lm, lnm, s); });
        nb::dict info;
        info["used"] = r.used;
        return nb::make_tuple(glue::mat_to_numpy(r.depth), glue::mat_to_numpy(r.normal), info);
      },
      "d"_a, "n"_a, "c"_a, "ld"_a, "ln"_a,
      "Khoi tao PatchMatch bang LiDAR o diem trong, chi phi cao hoac lech qua 5 %.");
  m.def(
      "fill",
      [mod](nb::handle maps, nb::handle masks, nb::handle views, const sk::Surface& g, nb::handle progress) {
        const sk::Settings s = settings_of(mod);
        std::vector<sk::FillInput> in;
        std::vector<velmora::sorvil::View> vs;
        std::vector<nb::object> rest;
        nb::list items = glue::items_of(maps);
        vs.reserve(nb::len(items));
        for (nb::handle kv : items) {
          // Each item is (photo number, 3-tuple). Only the first element, the depth, goes to the
          // engine.
          std::vector<nb::object> t = glue::unpack_n(kv[1], 3);
          sk::FillInput f;
          f.r = (int)glue::py_index(kv[0]);
          f.depth = glue::owned_mat(t[0], "float32");
          // Masks and views are looked up with the map's own key, so both must have an entry for
          // every photo in maps.
          f.mask = glue::owned_u8(nb::object(masks[kv[0]]));
          vs.push_back(glue::attr_camera(nb::object(views[kv[0]])));
          // The other two elements stay as Python objects and are handed back untouched.
          rest.push_back(nb::make_tuple(t[1], t[2]));
          in.push_back(f);
        }
        // The pointers are taken only once vs is complete, because a reallocation while it grew
        // would leave earlier ones dangling. From here on vs must not change until fill returns.
        for (size_t k = 0; k < in.size(); ++k) in[k].view = &vs[k];
        sk::FillOutput o = glue::nogil([&] { return sk::fill(in, g, s); });
        nb::dict nm, nk, fk;
        for (size_t k = 0; k < o.depth.size(); ++k) {
          nb::object r = nb::int_(o.depth[k].first);
          // The key comes from the engine's output but rest is matched by position, so this relies
          // on fill returning depth and mask in the order of the inputs.
          nm[r] = nb::make_tuple(glue::mat_to_numpy(o.depth[k].second), rest[k][nb::int_(0)], rest[k][nb::int_(1)]);
          nk[r] = glue::mat_to_numpy(o.mask[k].second).attr("view")("bool");
        }
        // Filled masks carry their own photo number and need no match by position.
        for (const auto& [r, mk] : o.filled) fk[nb::int_(r)] = glue::mat_to_numpy(mk).attr("view")("bool");
        (void)progress;  // the driver reports the fill's figures
        return nb::make_tuple(nm, nk, fk, glue::fact_py(o.stats));
      },
      "maps"_a, "masks"_a, "views"_a, "surf"_a, "progress"_a.none() = nb::none(),
      "Lap cac diem bi loc bang do sau LiDAR khi LiDAR khop voi anh (NMAD <= 2 % do sau).");
}
