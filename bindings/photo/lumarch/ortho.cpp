// orthorectify and the command line. The binding converts the arguments and hooks, reads
// the settings of lumarch and of the modules its engine runs, hands the driver the
// engine's own steps (a module function the host replaced is wrapped instead, and called
// under the interpreter lock) and the run-fact dictionary INFO, and runs the driver
// without the lock.
#include <nanobind/stl/string.h>

#include <memory>
#include <optional>
#include <type_traits>

#include "glue/host.hpp"
#include "glue/outside.hpp"
#include "glue/convert/numpy.hpp"
#include "photo/lumarch/ortho_convert.hpp"

namespace velmora::lumarch_py {

using namespace nb::literals;

namespace {

nb::object mod(const std::string& path) { return module_attr(path); }
// The reliability module's function of that name as it stands now.
nb::object rel_fn(const char* name) {
  return nb::getattr(nb::module_::import_("velmora.photo.reliability"), name);
}
nb::object builtins() { return nb::module_::import_("builtins"); }

// The error text a guard reports (str of the error); nothing for a stop.
std::optional<std::string> describe(const std::exception& e) {
  if (auto pe = dynamic_cast<const nb::python_error*>(&e)) {
    nb::gil_scoped_acquire gil;
    nb::python_error& err = const_cast<nb::python_error&>(*pe);
    if (glue::is_cancelled(err)) return std::nullopt;
    if (!err.matches(PyExc_Exception)) return std::nullopt;
    return py_str(err.value());
  }
  if (dynamic_cast<const glue::HostCancelled*>(&e)) return std::nullopt;
  return std::string(e.what());
}

// ---------------------------------------------------------------- the host's steps

// The Python objects of one run, for the steps a host replaced.
struct RunObjects {
  nb::object fen, prog, dem, ck, key, out;
  lm::Settings lumarch;
  nb::object gray = nb::none();  // the grey images a Python prepare_gray made
};

RunObjects*& current_run() {
  thread_local RunObjects* p = nullptr;
  return p;
}

// An engine value as the module's functions take it; Python objects, numbers and
// keywords as they are.
template <class T>
decltype(auto) host_value(T&& v) {
  using D = std::decay_t<T>;
  if constexpr (std::is_same_v<D, lm::Dsm>)
    return dsm_py(v);
  else if constexpr (std::is_same_v<D, lm::RelGrid>)
    return rel_py(v);
  else if constexpr (std::is_same_v<D, std::vector<double>>)
    return glue::vec_to_numpy(std::vector<double>(v), {v.size()});
  else if constexpr (std::is_same_v<D, std::string>)
    return nb::str(v.c_str(), v.size());
  else
    return std::forward<T>(v);
}

// A function of the host's called on the engine's behalf, its arguments converted.
template <class... A>
nb::object call(nb::handle fn, A&&... a) {
  return glue::py_call(fn, host_value(std::forward<A>(a))...);
}

// A step run under the interpreter lock, handed the run's Python objects first.
template <class F>
auto locked(F body) {
  return [body](const auto&... a) {
    nb::gil_scoped_acquire gil;
    return body(*current_run(), a...);
  };
}

// The preparation handed to the host's `_save_prep` (`fn`), or to the module's own when
// `fn` is none.
void save_prep_call(nb::handle fn, const lm::OrthoServices::PrepSave& ps) {
  RunObjects& o = *current_run();
  const PrepArgs a = prep_args(ps);
  if (!fn.is_valid()) {
    save_prep_reported(o.ck, o.key, o.prog, a.dsm, a.rel, a.rim, a.seam_f, a.seam_saved, a.gain3,
                       a.vig, a.plane3, a.gamma3);
    return;
  }
  glue::py_call(fn, o.ck, o.key, o.prog, "dsm"_a = a.dsm, "rel"_a = a.rel, "rim"_a = a.rim,
                "seam_f"_a = a.seam_f, "seam_saved"_a = a.seam_saved, "gain3"_a = a.gain3,
                "vig"_a = a.vig, "plane3"_a = a.plane3, "gamma3"_a = a.gamma3);
}

using Table = lm::OrthoServices;
using O = RunObjects;
using Wrap = glue::Services<Table>::Wrap;

// The wrapper that makes the step `Member` of the table `body` under the lock (the
// module functions it calls are looked up as they stand), and several wrappers as one.
template <auto Member, class F>
Wrap step(F body) {
  return [body](Table& t, nb::handle) { t.*Member = locked(body); };
}
template <class... W>
Wrap steps(W... w) {
  return [=](Table& t, nb::handle fn) { (w(t, fn), ...); };
}

// The grey images and the sweep go together: a host's grey set is the sweep's input.
const Wrap py_sweep = steps(
    step<&Table::prepare_gray>([](O& o) {
      nb::list two = as_list(call(mod("prepare_gray"), o.fen, o.lumarch.DSM_RES / 2.0));
      o.gray = two[0];
      return doubles(two[1]);
    }),
    step<&Table::dense_dsm>([](O& o, const lm::Dsm& d) {
      nb::list two = as_list(call(mod("dense_dsm"), o.fen, d, o.prog, o.gray));
      const double share = py_float(numpy().attr("mean")(two[1]));
      o.gray = nb::none();  // the grey images are not needed past the sweep
      return std::make_pair(dsm_of(two[0], "dsm"), share);
    }));
const Wrap py_lowtex = step<&Table::lowtex>([](O& o, const lm::Dsm& d) {
  nb::object dt = dsm_py(d);
  nb::list tb = as_list(call(mod("texture_map"), o.fen, dt));
  nb::object pts = o.fen.attr("X");
  nb::object noise = call(mod("fennik_noise"), o.fen), fl = mod("flatten_lowtex");
  return lowtex_of(call(fl, dt, tb[0], "bright"_a = tb[1], "pts"_a = pts, "noise"_a = noise), fl);
});
const Wrap py_views =
    step<&Table::views>([](O& o, const std::vector<double>& radius, double zlo, double zhi) {
      return view_geometry(call(mod("_view_boxes"), o.fen, radius, zlo, zhi),
                           call(mod("oblique_info"), o.fen));
    });
const Wrap py_reliability = step<&Table::reliability>([](O& o, const lm::Dsm& d) {
  return rel_of(call(rel_fn("compute"), o.fen, d, mod("sample_dsm"), o.prog));
});
const Wrap py_mem_status = step<&Table::mem_status>(
    [](O&) { return mem_figures(call(mod("_mem_status"))); });
const Wrap py_image_cache = step<&Table::image_cache>(
    [](O& o, double cell) { return image_source(call(mod("ImageCache"), o.fen, cell)); });

glue::Services<Table>* g_services = nullptr;       // lumarch's own and brasken's (g.)
glue::Services<Table>* g_rel_services = nullptr;   // velmora.photo.reliability's
glue::Services<Table>* g_path_services = nullptr;  // velmora.core.paths'
glue::Outside<Table>* g_gpu_services = nullptr;    // velmora.core.gpu's

void make_services(nb::handle m) {
  // Decoding a photograph reads its metadata, the lens maps, the radial terms and the
  // ground height by name, for the grey images and for the photograph cache alike.
  const Wrap decoding = steps(py_sweep, py_image_cache);
  g_services = new glue::Services<Table>(
      m, {
             {"g.lower_priority",
              step<&Table::lower_priority>([](O&) { call(mod("g.lower_priority")); })},
             {"dem_prior", step<&Table::dem_prior>([](O& o, const lm::Dsm& d) {
                nb::list two = as_list(call(mod("dem_prior"), o.fen, d, o.dem, o.prog));
                std::optional<Facts> info;
                if (!nb::object(two[1]).is_none()) info = glue::flat_facts(two[1]);
                return std::make_pair(dsm_of(two[0], "dsm"), info);
              })},
             {"prepare_gray", py_sweep},
             {"dense_dsm", py_sweep},
             {"ground_z", decoding},
             {"g.read_meta", decoding},
             {"g.undist_maps", decoding},
             {"radial_undistort", decoding},
             {"image_means", step<&Table::image_means>(
                                 [](O& o) { return doubles(call(mod("image_means"), o.fen)); })},
             {"_load_prep", step<&Table::load_prep>([](O& o) {
                return prep_state(call(mod("_load_prep"), o.ck, o.key, o.prog));
              })},
             {"texture_map", py_lowtex},
             {"fennik_noise", py_lowtex},
             {"flatten_lowtex", py_lowtex},
             {"_view_boxes", steps(py_lowtex, py_views)},
             {"oblique_info", py_views},
             {"sample_dsm", py_reliability},
             {"image_sizes", py_reliability},
             {"extend_dsm", step<&Table::extend_dsm>([](O& o, const lm::Dsm& d,
                                                        const std::vector<double>& w,
                                                        const std::vector<double>& h) {
                return extended_of(call(mod("extend_dsm"), o.fen, d, w, h, "dem"_a = o.dem,
                                        "progress"_a = o.prog));
              })},
             {"_load_tiles",
              step<&Table::load_tiles>([](O& o, const std::string& key, long long W, long long H) {
                return tile_resume(call(mod("_load_tiles"), o.ck, key, o.out, W, H));
              })},
             {"remove_output",
              step<&Table::remove_output>([](O& o) { call(mod("remove_output"), o.out); })},
             {"_save_prep", step<&Table::save_prep>([](O&, const Table::PrepSave& ps) {
                save_prep_call(mod("_save_prep"), ps);
              })},
             {"_mem_status", py_mem_status},
             {"ImageCache", py_image_cache},
         });
  g_rel_services = new glue::Services<Table>(
      nb::module_::import_("velmora.photo.reliability"),
      {
          {"compute", py_reliability},
          {"stats", step<&Table::rel_low>([](O&, const lm::RelGrid& r) {
             return py_float(call(rel_fn("stats"), r)["low"]);
           })},
          {"regularize", step<&Table::regularize>([](O&, const lm::Dsm& d, const lm::RelGrid& r) {
             return dsm_of(call(rel_fn("regularize"), d, r), "dsm");
           })},
      });
  // The memory figures bound the tile workers and the photograph caches' budgets.
  g_path_services = new glue::Services<Table>(nb::module_::import_("velmora.core.paths"),
                                              {{"total_ram", steps(py_mem_status, py_image_cache)}});
  // The sweep's tile engines come from velmora.core.gpu as the host holds it at run time.
  g_gpu_services =
      new glue::Outside<Table>("velmora.core.gpu", {{"available", py_sweep}, {"DenseGPU", py_sweep}});
}

// The table for one run: the engine's steps, the replaced ones wrapped.
void apply_services(Table& t) {
  g_services->apply(t);
  g_rel_services->apply(t);
  g_path_services->apply(t);
  try {
    g_gpu_services->apply(t);
  } catch (nb::python_error&) {
    py_sweep(t, nb::handle());  // no device module now: the sweep asks for it when it runs
  }
}

nb::object orthorectify(nb::handle fennik, nb::handle out_path, nb::handle res, nb::handle progress,
                        nb::handle cancel, nb::handle dense, nb::handle dsm_path, nb::handle crop,
                        nb::handle seam, nb::handle rim, nb::handle rel_path, nb::handle dsm_in,
                        nb::handle dsm_override, nb::handle dsm_overlay, nb::handle occluders,
                        nb::handle seam_geojson, nb::handle seam_edit, nb::handle dsm_ready,
                        nb::handle dsm_done, nb::handle ck, nb::handle ck_key,
                        nb::handle fill_dem) {
  const lm::OrthoSettings S = ortho_settings();

  // ---- the arguments
  bool ck_on = false;
  const lm::OrthoInput in =
      ortho_input({out_path, res, dense, dsm_path, crop, seam, rim, rel_path, dsm_in, dsm_override,
                   dsm_overlay, occluders, seam_geojson, seam_edit, dsm_ready, dsm_done, ck, ck_key,
                   fill_dem},
                  fennik, ck_on);

  // ---- the record
  const lm::OrthoRecord rec = ortho_record(fennik);

  // ---- the host
  nb::object prog = progress.is_none() ? builtins().attr("print") : nb::borrow(progress);
  nb::object canc = nb::borrow(cancel);
  lm::OrthoHost host;
  host.progress = glue::progress_fn(prog);
  host.cancel = glue::cancel_fn(canc);
  std::optional<glue::PyCheckpoint> store;
  if (!ck.is_none()) store.emplace(ck, nb::module_::import_("velmora.core.resume"));
  host.checkpoint = ck_on && store ? &*store : nullptr;
  glue::PyFacts info(module(), "INFO");
  host.facts = &info;
  host.water = [](const std::optional<lm::WaterGrid>& w) {
    nb::gil_scoped_acquire gil;
    mod("INFO")["water"] =
        w ? nb::object(nb::make_tuple(nb::float_(w->x0), nb::float_(w->y1), nb::float_(w->res),
                                      glue::mat_to_numpy(w->levels.clone())))
          : nb::none();
  };
  host.describe = describe;

  // ---- the host's steps: the engine's own, except where the host replaced a module
  // function (then that step calls the host's under the interpreter lock)
  RunObjects objs;
  objs.fen = nb::borrow(fennik);
  objs.prog = prog;
  objs.dem = nb::borrow(fill_dem);
  objs.ck = nb::borrow(ck);
  objs.key = nb::borrow(ck_key);
  objs.out = nb::borrow(out_path);
  objs.lumarch = S.lumarch;
  lm::OrthoServices svc = lm::engine_services(rec, in, host, S);
  if (!ck.is_none()) {
    // The checkpoint object keeps the preparation (the finished tiles the engine reads
    // through the store itself).
    svc.load_prep = locked([](O& o) { return prep_state(load_prep(o.ck, o.key, o.prog)); });
    svc.save_prep = locked([](O&, const Table::PrepSave& ps) { save_prep_call(nb::handle(), ps); });
  }
  apply_services(svc);
  {
    glue::SetFor<RunObjects*> scope(current_run(), &objs);
    glue::nogil([&] { lm::orthorectify(rec, in, host, svc, S); });
  }
  return nb::borrow(out_path);
}

}  // namespace

void bind_ortho(nb::module_& m) {
  nb::object print = builtins().attr("print");
  m.def("orthorectify", &orthorectify, "fennik"_a, "out_path"_a, "res"_a = 0.1,
        "progress"_a.none() = print, "cancel"_a.none() = nb::none(), "dense"_a = true,
        "dsm_path"_a.none() = nb::none(), "crop"_a = 0, "seam"_a = true, "rim"_a = "smooth",
        "rel_path"_a.none() = nb::none(), "dsm_in"_a.none() = nb::none(),
        "dsm_override"_a.none() = nb::none(), "dsm_overlay"_a.none() = nb::none(),
        "occluders"_a.none() = nb::none(), "seam_geojson"_a.none() = nb::none(),
        "seam_edit"_a.none() = nb::none(), "dsm_ready"_a.none() = nb::none(),
        "dsm_done"_a.none() = nb::none(), "ck"_a.none() = nb::none(),
        "ck_key"_a.none() = nb::none(), "fill_dem"_a.none() = nb::none());
  m.def(
      "main",
      [](nb::handle argv) {
        return nb::module_::import_("velmora.photo._lumarch_cli")
            .attr("main")(argv, "module"_a = nb::borrow(module()));
      },
      "argv"_a.none() = nb::none());
  // The replaceable steps as they stand at import, once every one is defined.
  make_services(m);
}

}  // namespace velmora::lumarch_py
