// compute_depth: the engine's depth step. The GPU module's device list, the views' loader
// and depth range run in the engine unless the host replaced them or handed its own in;
// the host's progress and cancel are called from the workers (under the interpreter lock
// for the call only). A LiDAR surface is served by the LiDAR module's functions.
#include <nanobind/stl/string.h>

#include <map>
#include <string>

#include "base/errors.hpp"
#include "binding.hpp"
#include "dense/skarrel_settings.hpp"
#include "dense/sorvil/depth_run.hpp"
#include "dense/sorvil/lidar_prior.hpp"
#include "glue/convert/arrays.hpp"
#include "glue/convert/depth.hpp"
#include "glue/host.hpp"
#include "glue/outside.hpp"
#include "platform/gpu/device.hpp"
#include "platform/skarrel/skarrel.hpp"

namespace velmora::sorvil_py {

using namespace nb::literals;

using glue::owned_mat;

sv::View full_view(nb::handle v, long long key) {
  std::vector<nb::object> keep;
  sv::View ev = engine_view(v, key, keep);
  ev.gray = ev.gray.clone();
  nb::object bgr = v.attr("bgr");
  if (!bgr.is_none()) ev.bgr = owned_mat(bgr, "uint8");
  // A field never assigned reads as none, as for views built by the object mode.
  const nb::object& tm = nb::cast<const PyView&>(v).f[TEX];
  if (tm.is_valid() && !tm.is_none()) ev.tex_mask = glue::owned_u8(tm);
  return ev;
}

// The Python views of the run's result: the views handed in (the same objects, greys
// released, guides set) or new ones for the views the engine loaded.
nb::dict publish_views(std::vector<std::pair<int, sv::View>>& views, nb::handle given) {
  nb::dict out;
  if (!given.is_none()) {
    for (auto& [k, v] : views) {
      nb::object pv = given[nb::int_(k)];
      PyView& p = nb::cast<PyView&>(pv);
      if (!v.guide.empty()) p.f[GUIDE] = glue::mat_to_numpy(v.guide);
      p.f[GRAY] = nb::none();
      if (v.obl && (!p.f[OBL].is_valid() || p.f[OBL].is_none())) p.f[OBL] = nb::bool_(*v.obl);
    }
    return nb::borrow<nb::dict>(given);
  }
  for (auto& [k, v] : views) {
    cv::Mat guide = v.guide;
    std::optional<bool> obl = v.obl;
    nb::object pv = to_py(v);
    PyView& p = nb::cast<PyView&>(pv);
    if (!guide.empty()) p.f[GUIDE] = glue::mat_to_numpy(guide);
    if (obl) p.f[OBL] = nb::bool_(*obl);
    out[nb::int_(k)] = pv;
  }
  return out;
}

namespace {

// The call's surface and views, which the wrappers of the LiDAR module's functions hand
// to them: the caller's views when it gave some.
struct SurfacePy {
  glue::PyRef surf, views;

  nb::handle given() const { return views.get().is_valid() ? views.get() : nb::handle(Py_None); }
  nb::object view(int ref, const sv::View& v) const {
    if (!given().is_none()) return given()[nb::int_(ref)];
    sv::View c = v;
    return to_py(c);
  }
};

// The surface whose steps are being filled (set around the apply).
using Surfacing = glue::Current<const SurfacePy>;

using SS = sv::SurfaceSteps;
using glue::step;

// The LiDAR module's functions as steps of the prior, each called under the interpreter
// lock and counted: those a host replaced, or every one for a surface the engine cannot
// read.
std::vector<glue::Services<SS>::Entry> skarrel_entries() {
  return {
      step<&SS::render>("render", Surfacing::objects,
                        [](const SurfacePy& c, nb::handle f, int ref, const sv::View& v) {
                          nb::object lid = f(c.surf.get(), c.view(ref, v));
                          return sv::LidarView{owned_mat(lid[nb::int_(0)], "float32"),
                                               owned_mat(lid[nb::int_(1)], "float32")};
                        }),
      step<&SS::depth_span>("depth_span", [](nb::handle f, const cv::Mat& d, double lo, double hi) {
        std::vector<nb::object> r = unpack_n(f(glue::mat_to_numpy(d.clone()), lo, hi), 2);
        return std::make_pair(glue::py_float(r[0]), glue::py_float(r[1]));
      }),
      step<&SS::merge_init>("merge_init", [](nb::handle f, const cv::Mat& d, const cv::Mat& n, const cv::Mat& c,
                                             const sv::LidarView& lid) {
        nb::object r = f(glue::mat_to_numpy(d.clone()), glue::mat_to_numpy(n.clone()), glue::mat_to_numpy(c.clone()),
                         glue::mat_to_numpy(lid.depth.clone()), glue::mat_to_numpy(lid.normal.clone()));
        std::vector<nb::object> t3 = unpack_n(r, 3);
        return sv::LidarMerge{owned_mat(t3[0], "float32"), owned_mat(t3[1], "float32"),
                              glue::py_index(nb::int_(t3[2]["used"]))};
      }),
      step<&SS::fill>(
          "fill", Surfacing::objects,
          [](const SurfacePy& c, nb::handle f, const std::vector<std::pair<int, cv::Mat>>& depth,
             const std::vector<std::pair<int, cv::Mat>>& cost, const std::vector<std::pair<int, cv::Mat>>& masks,
             const std::vector<std::pair<int, sv::View>>& views, const Progress& progress) {
            nb::dict maps, mk;
            for (size_t k = 0; k < depth.size(); ++k)
              maps[nb::int_(depth[k].first)] = nb::make_tuple(glue::mat_to_numpy(depth[k].second.clone()),
                                                              nb::none(), glue::float16_array(cost[k].second));
            for (const auto& [r, m] : masks) mk[nb::int_(r)] = glue::bool_array(m);
            std::vector<std::pair<int, sv::View>> vs = views;
            nb::dict pv = publish_views(vs, c.given());
            nb::object prog = nb::cpp_function([progress](std::string line) { report(progress, line); });
            std::vector<nb::object> t = unpack_n(f(maps, mk, pv, c.surf.get(), "progress"_a = prog), 4);
            sv::LidarFillResult out;
            for (nb::handle kv : glue::items_of(t[0]))
              out.depth.emplace_back((int)glue::py_index(kv[0]), owned_mat(nb::object(kv[1][nb::int_(0)]), "float32"));
            for (nb::handle kv : glue::items_of(t[1]))
              out.mask.emplace_back((int)glue::py_index(kv[0]), glue::owned_u8(kv[1]));
            if (glue::py_truth(t[2]))
              for (nb::handle kv : glue::items_of(t[2]))
                out.filled.emplace_back((int)glue::py_index(kv[0]), glue::owned_u8(kv[1]));
            out.stats = glue::py_fact(t[3]);
            return out;
          }),
  };
}

// velmora.dense.skarrel's functions as they stood at import (made when the module is bound).
glue::Outside<SS>* g_skarrel = nullptr;

}  // namespace

namespace {

// The settings of the call whose steps are being filled (set around the apply).
using Filling = glue::Current<const sv::Settings>;
// velmora.core.gpu's device list as it stood at import (made when the module is bound).
glue::Outside<sv::DepthServices>* g_gpu = nullptr;

}  // namespace

sv::DepthServices depth_services(nb::handle fennik, const sv::Settings& s,
                                 nb::handle views, nb::handle srcs_of, nb::handle drange,
                                 nb::handle lidar, nb::handle skarrel) {
  sv::DepthServices d = sv::engine_depth_services(glue::doubles(fennik.attr("X")), s);
  {
    Filling::In in(s);
    g_gpu->apply(d);
  }
  d.load_views = view_loader(fennik);
  d.footprint = footprint_rules();
  if (!drange.is_none()) {
    glue::PyRef fn(drange), fen(fennik), vs(views);
    d.depth_range = [fn, fen, vs](int key, const sv::View& v) {
      nb::gil_scoped_acquire gil;
      nb::object pv;
      if (vs.get().is_valid() && !vs.get().is_none()) {
        pv = vs.get()[nb::int_(key)];
      } else {
        sv::View c = v;
        pv = to_py(c);
      }
      std::vector<nb::object> t = unpack_n(fn.get()(fen.get(), pv), 2);
      return std::make_pair(glue::py_float(t[0]), glue::py_float(t[1]));
    };
  }
  if (!srcs_of.is_none()) {
    glue::PyRef so(srcs_of);
    d.given_srcs = [so](int key) {
      nb::gil_scoped_acquire gil;
      std::vector<int> l;
      for (nb::handle j : so.get()[nb::int_(key)]) l.push_back((int)glue::py_index(j));
      return l;
    };
  }
  if (!lidar.is_none()) {
    glue::PyRef lo(lidar), sk(skarrel), vs(views);
    d.lidar = [lo, sk, vs]() -> std::shared_ptr<sv::LidarPrior> {
      nb::gil_scoped_acquire gil;
      nb::object surf = nb::borrow(lo.get());
      if (PyCallable_Check(surf.ptr())) surf = surf();
      if (surf.is_none()) return nullptr;
      skarrel::Surface* g = nullptr;
      sv::SurfaceSteps steps;
      const bool own_surface = nb::try_cast(surf, g) && g;
      if (own_surface) {
        // The surface stays alive through its Python object for as long as a step holds it.
        std::shared_ptr<const skarrel::Surface> kept(std::make_shared<glue::PyRef>(surf), g);
        steps = sv::surface_steps(std::move(kept), skarrel_py::settings_from(sk.get()));
      }
      const SurfacePy call{glue::PyRef(surf), vs};
      {
        Surfacing::In in(call);
        if (own_surface) {
          g_skarrel->apply(steps);
        } else {
          g_skarrel->apply_all(steps);
          steps.info = [surf = call.surf] {
            nb::gil_scoped_acquire gil;
            return glue::py_fact(surf.get().attr("info"));
          };
        }
      }
      return sv::steps_prior(std::move(steps));
    };
  }
  return d;
}

nb::object depth_set(sv::DepthResult& r, nb::handle views, nb::handle srcs_of) {
  nb::object published = publish_views(r.views, views);
  return glue::depth_set_py(r, published, srcs_of);
}

void bind_depth(nb::module_& m) {
  g_skarrel = new glue::Outside<SS>("velmora.dense.skarrel", skarrel_entries());
  g_gpu = new glue::Outside<sv::DepthServices>(
      "velmora.core.gpu", {{"available", [](sv::DepthServices& t, nb::handle fn) {
                              t.available = glue::hosted_step<decltype(t.available)>(
                                  fn, [s = Filling::objects()](nb::handle f) {
                                    return glue::depth_devices_of(f(), s);
                                  });
                            }}});
  m.def(
      "compute_depth",
      [](nb::object fennik, nb::handle res_m, nb::handle iters, nb::handle progress, nb::handle cancel,
         nb::handle max_gb, nb::handle views, nb::handle srcs_of, nb::handle drange,
         nb::handle init_maps, nb::handle wstep, nb::handle filt, nb::handle keep_normals,
         nb::handle lidar) {
        nb::module_::import_("velmora.core.gpu");  // loads first: a failure ends the call here
        nb::object skarrel = lidar.is_none() ? nb::object(nb::none()) : nb::object(nb::module_::import_("velmora.dense.skarrel"));
        const sv::Settings s = settings().read();
        sv::DepthRequest req;
        req.X = glue::doubles(fennik.attr("X"));
        req.n_photos = (long long)nb::len(nb::object(fennik.attr("C")));
        req.res_m = glue::py_float(res_m);
        req.iters = glue::py_index(iters);
        if (!max_gb.is_none()) req.max_gb = glue::py_float(max_gb);
        if (!views.is_none()) {
          std::vector<std::pair<int, sv::View>> vs;
          for (nb::handle kv : glue::items_of(views))
            vs.emplace_back((int)glue::py_index(kv[0]), full_view(kv[1], glue::py_index(kv[0])));
          req.views = std::move(vs);
        }
        if (!init_maps.is_none()) {
          std::map<int, std::pair<cv::Mat, cv::Mat>> im;
          for (nb::handle kv : glue::items_of(init_maps)) {
            nb::object e = nb::borrow(kv[1]);
            im.emplace((int)glue::py_index(kv[0]),
                       std::make_pair(owned_mat(e[nb::int_(0)], "float32"), owned_mat(e[nb::int_(1)], "float32")));
          }
          req.init_maps = std::move(im);
        }
        req.wstep = glue::py_index(wstep);
        req.filt = glue::geo_filter_of(filt);
        req.keep_normals = glue::py_truth(keep_normals);
        sv::DepthServices svc = depth_services(fennik, s, views, srcs_of, drange, lidar, skarrel);
        glue::PyHost ph(progress, cancel, nb::none(), nb::none(), nb::none());
        Host host;
        ph.fill(host);
        host.describe = glue::host_error_text;
        sv::DepthResult r = glue::nogil([&] { return sv::compute_depth(req, svc, s, host); });
        return depth_set(r, views, srcs_of);
      },
      "fennik"_a, "res_m"_a = 0.2, "iters"_a = 6, "progress"_a.none() = nb::none(),
      "cancel"_a.none() = nb::none(), "max_gb"_a.none() = nb::none(), "views"_a.none() = nb::none(),
      "srcs_of"_a.none() = nb::none(), "drange"_a.none() = nb::none(), "init_maps"_a.none() = nb::none(),
      "wstep"_a = 2, "filt"_a.none() = nb::none(), "keep_normals"_a.none() = false,
      "lidar"_a.none() = nb::none(),
      "Ban do do sau tren moi GPU OpenCL (buoc tho 1/2 khoi tao), lam tron, kiem tra hai chieu, "
      "loc hinh hoc, lap LiDAR tuy chon; tra ve DepthSet.");
}

}  // namespace velmora::sorvil_py
