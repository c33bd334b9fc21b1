// lift_init and depth_pyramid: the engine's depth pyramid with sorvil's engine depth step
// (the range a C++ closure on the depth threads); a step the host replaced on the module
// (make_views, pick_sources, lift_init, sorvil.compute_depth: the module's table of
// replaceable steps; velmora.core.gpu's available) is called through the interpreter.
#include <nanobind/stl/string.h>

#include <string>

#include "base/errors.hpp"
#include "binding.hpp"
#include "dense/sorvil/settings_table.hpp"
#include "glue/convert/arrays.hpp"
#include "glue/convert/depth.hpp"
#include "glue/host.hpp"
#include "glue/outside.hpp"
#include "platform/gpu/device.hpp"

namespace velmora::tolvane_py {

using namespace nb::literals;

namespace {

// The maps entry of a Python DepthSet for reference `ref` (the mapping's own KeyError).
sorvil::DepthMapsEntry entry_of(nb::handle ds, nb::handle ref) {
  nb::object e = ds.attr("maps")[ref];
  sorvil::DepthMapsEntry out;
  out.depth = owned_mat(e[nb::int_(0)], "float32");
  nb::object n = e[nb::int_(1)];
  if (n.is_none()) throw nb::attribute_error("'NoneType' object has no attribute 'astype'");
  out.normal = owned_mat(n, "float32");
  out.cost = half_bits_of(e[nb::int_(2)]);
  return out;
}

// The views' pixels copied: the engine keeps views a host's step returned beyond the call.
void own_pixels(tv::Views& vs) {
  for (auto& [k, v] : vs) {
    v.bgr = v.bgr.clone();
    v.gray = v.gray.clone();
    v.tex_mask = v.tex_mask.clone();
    v.guide = v.guide.clone();
  }
}

tv::Views owned_views_of(nb::handle d) {
  std::vector<nb::object> keep;
  tv::Views vs = views_of(d, keep);
  own_pixels(vs);
  return vs;
}

// A depth set a host's depth step returned, as the engine's result (pixels copied).
sorvil::DepthResult depth_result_of(nb::handle ds) {
  nb::object views;
  std::vector<nb::object> keep;
  sorvil::DepthResult r = host_depth_set_of(ds, true, views, keep);
  own_pixels(r.views);
  return r;
}

nb::object init_py(const std::pair<cv::Mat, cv::Mat>& p) {
  return nb::make_tuple(glue::mat_to_numpy(p.first), glue::mat_to_numpy(p.second));
}

// The Python side of one pyramid run, for the host's replaced steps: the record as the host
// sees it (converted when a step first needs it), the run's host and the module's relaxed
// filter as the run read it.
struct PyramidPy {
  std::function<nb::object()> fennik;
  const Host* host = nullptr;
  glue::PyRef relaxed;
  sorvil::Settings ss;  // sorvil's constants as the run read them
};
using PyramidRef = std::shared_ptr<PyramidPy>;

// The run whose table is being filled (set around Services::apply); a wrapper keeps its
// own reference to the run, which outlives the filling.
using Filling = glue::Current<PyramidRef>;
PyramidRef filling() { return Filling::objects(); }

using S = tv::PyramidServices;
using glue::PyRef;
using glue::step;

glue::Services<S>* g_table = nullptr;  // the module's replaceable steps, kept for the process
glue::Outside<S>* g_gpu_table = nullptr;  // velmora.core.gpu's device list

std::vector<glue::Services<S>::Entry> pyramid_entries() {
  return {
      step<&S::make_views>("make_views", filling,
                           [](const PyramidRef& o, nb::handle f, const std::vector<int>& reg, long long long_side) {
                             return owned_views_of(f(o->fennik(), nb::cast(reg), long_side));
                           }),
      step<&S::pick_sources>("pick_sources",
                             [](nb::handle f, const tv::Views& views, int ref) { return int_list(f(views_py(views), ref)); }),
      step<&S::lift_init>("lift_init",
                          [](nb::handle f, const sorvil::DepthResult& ds, int ref, int w, int h) {
                            nb::object r = f(depth_set_py(ds), ref, w, h);
                            return std::make_pair(owned_mat(r[nb::int_(0)], "float32"), owned_mat(r[nb::int_(1)], "float32"));
                          }),
      step<&S::compute_depth>(
          "sorvil.compute_depth", filling,
          [](const PyramidRef& o, nb::handle f, const sorvil::DepthRequest& req, const sorvil::DepthServices& d) {
            const Host* hp = o->host;
            nb::object prog = nb::cpp_function([hp](std::string line) { hp->say(line); });
            nb::object canc = nb::cpp_function([hp] { return hp->stop_requested(); });
            nb::dict so;
            for (const auto& [k, v] : *req.views) so[nb::int_(k)] = nb::cast(d.given_srcs(k));
            auto range = d.depth_range;
            nb::object drange = nb::cpp_function([range](nb::handle, nb::handle v) {
              std::vector<nb::object> keep;
              const sorvil::View cv = view_of(v, keep);
              auto [lo, hi] = range(cv.i, cv);
              return nb::make_tuple(lo, hi);
            });
            nb::object init = nb::none();
            if (req.init_maps) {
              nb::dict im;
              for (const auto& [k, p] : *req.init_maps) im[nb::int_(k)] = init_py(p);
              init = im;
            }
            nb::dict kw;
            kw["iters"] = req.iters;
            kw["progress"] = prog;
            kw["cancel"] = canc;
            kw["views"] = views_py(*req.views);
            kw["srcs_of"] = so;
            kw["drange"] = drange;
            // The levels of the multi-level run (normals kept) hand over their seeds, window
            // step and the module's relaxed filter; the single level keeps sorvil's defaults.
            if (req.keep_normals) {
              kw["init_maps"] = init;
              kw["wstep"] = req.wstep;
              kw["filt"] = o->relaxed.get();
              kw["keep_normals"] = true;
            }
            return depth_result_of(f(o->fennik(), **kw));
          }),
  };
}

}  // namespace

nb::object depth_set_py(const sorvil::DepthResult& r) {
  return glue::depth_set_py(r, views_py(r.views), nb::none());
}

tv::PyramidServices pyramid_services(std::function<nb::object()> fennik, const tv::ObjectRecord& rec,
                                     const Host& host) {
  const sorvil::Settings ss = sorvil_py::settings_from_py();
  tv::PyramidServices sv = tv::engine_pyramid_services(rec, n_src_at_load(), ss, host);
  auto o = std::make_shared<PyramidPy>();
  o->fennik = std::move(fennik);
  o->host = &host;
  o->ss = ss;
  nb::object relaxed = module().attr("RELAXED_FILTER");
  o->relaxed = glue::PyRef(relaxed);
  sv.relaxed = glue::geo_filter_of(relaxed);
  // A host's own steps wrapped; the module's own ones stay the engine's.
  {
    Filling::In in(o);
    g_table->apply(sv);
    g_gpu_table->apply(sv);
  }
  sv.depth.footprint.true_footprint =
      glue::py_truth(nb::module_::import_("velmora.core.footprint").attr("TRUE_FOOTPRINT"));
  return sv;
}

void bind_pyramid(nb::module_& m) {
  m.def(
      "lift_init",
      [](nb::handle ds, nb::handle ref, nb::handle w, nb::handle h, nb::handle max_cost) {
        sorvil::DepthMapsEntry e = entry_of(ds, ref);
        const int ww = (int)glue::py_index(w), hh = (int)glue::py_index(h);
        const double mc = glue::py_float(max_cost);
        auto r = glue::nogil([&] { return tv::lift_init(e, ww, hh, mc); });
        return init_py(r);
      },
      "ds"_a, "ref"_a, "w"_a, "h"_a, "max_cost"_a = 0.7,
      "Khoi tao muc sau tu muc tho: do sau (chi phi float16 < max_cost) va phap tuyen phong "
      "len w x h theo lang gieng gan nhat, phap tuyen chuan hoa lai.");

  m.def(
      "depth_pyramid",
      [](nb::handle fennik, nb::handle reg, nb::handle size, nb::handle rho, nb::handle iters,
         nb::handle multiscale, nb::handle progress, nb::handle cancel) {
        const tv::ObjectRecord rec = record_of(fennik);
        const std::vector<int> r = int_list(reg);
        const long long sz = glue::py_index(size), it = glue::py_index(iters);
        const double rh = glue::py_float(rho);
        const bool ms = glue::py_truth(multiscale);
        glue::PyHost ph(progress, cancel, nb::none(), nb::none(), nb::none());
        Host host;
        ph.fill(host);
        host.describe = glue::host_error_text;
        glue::PyRef fen(fennik);
        tv::PyramidServices sv = pyramid_services([fen] { return nb::borrow(fen.get()); }, rec, host);
        sorvil::DepthResult out =
            glue::nogil([&] { return tv::depth_pyramid(rec, r, sz, rh, it, ms, host, sv); });
        return depth_set_py(out);
      },
      "fennik"_a, "reg"_a, "size"_a, "rho"_a, "iters"_a, "multiscale"_a, "progress"_a.none(),
      "cancel"_a.none(),
      "Ban do do sau tho den min (2-3 muc, nguon chon mot lan o muc tho nhat) hoac mot muc voi "
      "thiet lap cua sorvil; tra ve DepthSet cua muc cuoi.");
  // The replaceable steps as they stand at import (make_views and pick_sources are
  // defined before, lift_init above).
  g_table = new glue::Services<S>(m, pyramid_entries());
  g_gpu_table = new glue::Outside<S>(
      "velmora.core.gpu", {{"available", [](S& t, nb::handle fn) {
                              t.depth.available = glue::hosted_step<decltype(t.depth.available)>(
                                  fn, [ss = filling()->ss](nb::handle f) {
                                    return glue::depth_devices_of(f(), ss);
                                  });
                            }}});
}

}  // namespace velmora::tolvane_py
