// orthorectify and the command line. The binding converts the arguments and hooks, reads
// the settings of lumarch and of the modules its engine runs, hands the driver the
// engine's own steps (a module function the host replaced is wrapped instead, and called
// under the interpreter lock) and the run-fact dictionary INFO, and runs the driver
// without the lock.
#include <nanobind/stl/string.h>

#include <memory>
#include <optional>

#include "glue/host.hpp"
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
nb::str pystr(const std::string& s) { return nb::str(s.c_str(), s.size()); }

// The error text a guard reports (str of the error); nothing for a stop.
std::optional<std::string> describe(const std::exception& e) {
  if (auto pe = dynamic_cast<const nb::python_error*>(&e)) {
    nb::gil_scoped_acquire gil;
    nb::python_error& err = const_cast<nb::python_error&>(*pe);
    if (glue::is_cancelled(err)) return std::nullopt;
    if (!err.matches(PyExc_Exception)) return std::nullopt;
    return py_str(err.value());
  }
  if (auto he = dynamic_cast<const glue::HostCancelled*>(&e)) {
    (void)he;
    return std::nullopt;
  }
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
RunObjects& run() { return *current_run(); }

// The preparation handed to the host's `_save_prep` (`fn`), or to the module's own when
// `fn` is none.
void save_prep_call(nb::handle fn, const lm::OrthoServices::PrepSave& ps) {
  RunObjects& o = run();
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

// Each installs the step that calls the module functions as they stand, under the lock.
void py_lower_priority(Table& t) {
  t.lower_priority = [] {
    nb::gil_scoped_acquire gil;
    glue::py_call(mod("g.lower_priority"));
  };
}

void py_dem_prior(Table& t) {
  t.dem_prior = [](const lm::Dsm& d) {
    nb::gil_scoped_acquire gil;
    RunObjects& o = run();
    nb::object r = glue::py_call(mod("dem_prior"), o.fen, dsm_py(d), o.dem, o.prog);
    nb::list two = as_list(r);
    std::optional<Facts> pinfo;
    if (!nb::object(two[1]).is_none()) pinfo = facts_of(two[1]);
    return std::make_pair(dsm_of(two[0], "dsm"), pinfo);
  };
}

// The grey images and the sweep go together: a host's grey set is the sweep's input.
void py_sweep(Table& t) {
  t.prepare_gray = [] {
    nb::gil_scoped_acquire gil;
    RunObjects& o = run();
    nb::list two = as_list(glue::py_call(mod("prepare_gray"), o.fen, o.lumarch.DSM_RES / 2.0));
    o.gray = two[0];
    return doubles(two[1]);
  };
  t.dense_dsm = [](const lm::Dsm& d) {
    nb::gil_scoped_acquire gil;
    RunObjects& o = run();
    nb::list two = as_list(glue::py_call(mod("dense_dsm"), o.fen, dsm_py(d), o.prog, o.gray));
    const double share = py_float(numpy().attr("mean")(two[1]));
    o.gray = nb::none();  // the grey images are not needed past the sweep
    return std::make_pair(dsm_of(two[0], "dsm"), share);
  };
}

void py_image_means(Table& t) {
  t.image_means = [] {
    nb::gil_scoped_acquire gil;
    return doubles(glue::py_call(mod("image_means"), run().fen));
  };
}

void py_load_prep(Table& t) {
  t.load_prep = []() -> std::optional<lm::PrepState> {
    nb::gil_scoped_acquire gil;
    RunObjects& o = run();
    return prep_state(glue::py_call(mod("_load_prep"), o.ck, o.key, o.prog));
  };
}

void py_lowtex(Table& t) {
  t.lowtex = [](const lm::Dsm& d) {
    nb::gil_scoped_acquire gil;
    nb::object fen = run().fen;
    nb::object dt = dsm_py(d);
    nb::list tb = as_list(glue::py_call(mod("texture_map"), fen, dt));
    nb::object pts = fen.attr("X");
    nb::object noise = glue::py_call(mod("fennik_noise"), fen);
    nb::object fl = mod("flatten_lowtex");
    nb::list r =
        as_list(glue::py_call(fl, dt, tb[0], "bright"_a = tb[1], "pts"_a = pts, "noise"_a = noise));
    return lowtex_of(r, fl);
  };
}

void py_reliability(Table& t) {
  t.reliability = [](const lm::Dsm& d) {
    nb::gil_scoped_acquire gil;
    RunObjects& o = run();
    return rel_of(
        glue::py_call(rel_fn("compute"), o.fen, dsm_py(d), mod("sample_dsm"), o.prog));
  };
}
void py_rel_low(Table& t) {
  t.rel_low = [](const lm::RelGrid& r) {
    nb::gil_scoped_acquire gil;
    return py_float(glue::py_call(rel_fn("stats"), rel_py(r))["low"]);
  };
}
void py_regularize(Table& t) {
  t.regularize = [](const lm::Dsm& d, const lm::RelGrid& r) {
    nb::gil_scoped_acquire gil;
    return dsm_of(glue::py_call(rel_fn("regularize"), dsm_py(d), rel_py(r)), "dsm");
  };
}

void py_extend_dsm(Table& t) {
  t.extend_dsm = [](const lm::Dsm& d, const std::vector<double>& w,
                    const std::vector<double>& h) -> std::optional<lm::Extended> {
    nb::gil_scoped_acquire gil;
    RunObjects& o = run();
    nb::object wa = glue::vec_to_numpy(std::vector<double>(w), {w.size()});
    nb::object ha = glue::vec_to_numpy(std::vector<double>(h), {h.size()});
    nb::object r = glue::py_call(mod("extend_dsm"), o.fen, dsm_py(d), wa, ha, "dem"_a = o.dem,
                                 "progress"_a = o.prog);
    return extended_of(r);
  };
}

void py_views(Table& t) {
  t.views = [](const std::vector<double>& radius, double zlo, double zhi) {
    nb::gil_scoped_acquire gil;
    nb::object fen = run().fen;
    lm::ViewGeometry v;
    nb::object ra = glue::vec_to_numpy(std::vector<double>(radius), {radius.size()});
    std::vector<double> b = doubles(glue::py_call(mod("_view_boxes"), fen, ra, zlo, zhi));
    for (size_t i = 0; i + 3 < b.size(); i += 4)
      v.vbox.push_back({b[i], b[i + 1], b[i + 2], b[i + 3]});
    nb::list two = as_list(glue::py_call(mod("oblique_info"), fen));
    for (nb::handle o : two[0]) v.oblique.push_back(glue::py_truth(o));
    if (!nb::object(two[1]).is_none()) v.max_gsd = py_float(two[1]);
    return v;
  };
}

void py_load_tiles(Table& t) {
  t.load_tiles = [](const std::string& key, long long W,
                    long long H) -> std::optional<lm::TileResume> {
    nb::gil_scoped_acquire gil;
    RunObjects& o = run();
    return tile_resume(glue::py_call(mod("_load_tiles"), o.ck, pystr(key), o.out, W, H));
  };
}

void py_remove_output(Table& t) {
  t.remove_output = [] {
    nb::gil_scoped_acquire gil;
    glue::py_call(mod("remove_output"), run().out);
  };
}

void py_save_prep(Table& t) {
  t.save_prep = [](const lm::OrthoServices::PrepSave& ps) {
    nb::gil_scoped_acquire gil;
    save_prep_call(mod("_save_prep"), ps);
  };
}

void py_mem_status(Table& t) {
  t.mem_status = [] {
    nb::gil_scoped_acquire gil;
    nb::list two = as_list(glue::py_call(mod("_mem_status")));
    const long long fr = py_int(two[1]);
    const long long tot = nb::object(two[0]).is_none() ? 0 : py_int(two[0]);
    return std::make_pair(fr, tot);
  };
}

void py_image_cache(Table& t) {
  t.image_cache = [](double cell) -> std::shared_ptr<lm::ImageSource> {
    nb::gil_scoped_acquire gil;
    return image_source(glue::py_call(mod("ImageCache"), run().fen, cell));
  };
}

// The module functions a host may replace, each with the steps that reach it by name.
template <class... F>
glue::Services<Table>::Wrap steps(F... f) {
  return [=](Table& t, nb::handle) { (f(t), ...); };
}

glue::Services<Table>* g_services = nullptr;       // lumarch's own and brasken's (g.)
glue::Services<Table>* g_rel_services = nullptr;   // velmora.photo.reliability's
glue::Services<Table>* g_path_services = nullptr;  // velmora.core.paths'
glue::Services<Table>* g_gpu_services = nullptr;   // velmora.core.gpu's
glue::PyRef* g_gpu_module = nullptr;

void make_services(nb::handle m) {
  // Decoding a photograph reads its metadata, the lens maps, the radial terms and the
  // ground height by name, for the grey images and for the photograph cache alike.
  auto decoding = steps(py_sweep, py_image_cache);
  g_services = new glue::Services<Table>(m, {
                                                {"g.lower_priority", steps(py_lower_priority)},
                                                {"dem_prior", steps(py_dem_prior)},
                                                {"prepare_gray", steps(py_sweep)},
                                                {"dense_dsm", steps(py_sweep)},
                                                {"ground_z", decoding},
                                                {"g.read_meta", decoding},
                                                {"g.undist_maps", decoding},
                                                {"radial_undistort", decoding},
                                                {"image_means", steps(py_image_means)},
                                                {"_load_prep", steps(py_load_prep)},
                                                {"texture_map", steps(py_lowtex)},
                                                {"fennik_noise", steps(py_lowtex)},
                                                {"flatten_lowtex", steps(py_lowtex)},
                                                {"_view_boxes", steps(py_lowtex, py_views)},
                                                {"oblique_info", steps(py_views)},
                                                {"sample_dsm", steps(py_reliability)},
                                                {"image_sizes", steps(py_reliability)},
                                                {"extend_dsm", steps(py_extend_dsm)},
                                                {"_load_tiles", steps(py_load_tiles)},
                                                {"remove_output", steps(py_remove_output)},
                                                {"_save_prep", steps(py_save_prep)},
                                                {"_mem_status", steps(py_mem_status)},
                                                {"ImageCache", steps(py_image_cache)},
                                            });
  g_rel_services = new glue::Services<Table>(nb::module_::import_("velmora.photo.reliability"),
                                             {
                                                 {"compute", steps(py_reliability)},
                                                 {"stats", steps(py_rel_low)},
                                                 {"regularize", steps(py_regularize)},
                                             });
  // The memory figures bound the tile workers and the photograph caches' budgets.
  g_path_services =
      new glue::Services<Table>(nb::module_::import_("velmora.core.paths"),
                                {{"total_ram", steps(py_mem_status, py_image_cache)}});
  try {
    nb::object gm = nb::module_::import_("velmora.core.gpu");
    g_gpu_module = new glue::PyRef(gm);
    g_gpu_services = new glue::Services<Table>(gm, {
                                                       {"available", steps(py_sweep)},
                                                       {"DenseGPU", steps(py_sweep)},
                                                   });
  } catch (nb::python_error&) {
    g_gpu_module = nullptr;  // no device module: the sweep asks the module at run time
  }
}

// The table for one run: the engine's steps, the replaced ones wrapped.
void apply_services(Table& t) {
  g_services->apply(t);
  g_rel_services->apply(t);
  g_path_services->apply(t);
  // The sweep's tile engines come from velmora.core.gpu as the host holds it now.
  bool own_gpu = g_gpu_module != nullptr;
  if (own_gpu) {
    try {
      own_gpu = nb::module_::import_("velmora.core.gpu").is(g_gpu_module->get());
    } catch (nb::python_error&) {
      own_gpu = false;
    }
  }
  if (!own_gpu)
    py_sweep(t);
  else
    g_gpu_services->apply(t);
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
  lm::OrthoInput in;
  in.out_path = fs_path(out_path);
  in.out_text = py_str(out_path);
  in.res = py_float(res);
  lm::check_res(in.res);
  in.dense = glue::py_truth(dense);
  auto path_opt = [](nb::handle p) -> std::optional<std::string> {
    if (p.is_none() || !glue::py_truth(p)) return std::nullopt;
    return fs_path(p);
  };
  in.dsm_path = path_opt(dsm_path);
  in.crop = py_int(crop);
  in.seam = glue::py_truth(seam);
  in.rim = py_str(rim);
  in.rel_path = path_opt(rel_path);
  if (in.rel_path) in.rel_path_text = py_str(rel_path);
  in.dsm_in = path_opt(dsm_in);
  if (!dsm_override.is_none()) in.dsm_override = dsm_of(dsm_override, "dsm_override");
  nb::object overlay = nb::borrow(dsm_overlay), done_hook = nb::borrow(dsm_done);
  if (!overlay.is_none())
    in.dsm_overlay = [overlay](const lm::Dsm& d) {
      nb::gil_scoped_acquire gil;
      return dsm_of(overlay(dsm_py(d)), "dsm_overlay");
    };
  if (!done_hook.is_none())
    in.dsm_done = [done_hook](const lm::Dsm& d, double share) {
      nb::gil_scoped_acquire gil;
      done_hook(dsm_py(d), nb::float_(share));
    };
  if (!occluders.is_none()) in.occl = occluders_of(occluders);
  in.seam_geojson = path_opt(seam_geojson);
  if (in.seam_geojson) in.seam_geojson_text = py_str(seam_geojson);
  in.seam_edit = path_opt(seam_edit);
  if (!dsm_ready.is_none() &&
      lm::takes_ready_surface(in.dense, in.dsm_override.has_value(), in.dsm_in.has_value())) {
    nb::list two = as_list(dsm_ready);
    if (nb::len(two) != 2)
      throw ValueError(nb::len(two) > 2 ? "too many values to unpack (expected 2)"
                                        : "not enough values to unpack (expected 2)");
    in.dsm_ready = lm::ReadySurface{dsm_of(two[0], "dsm_ready"), py_float(two[1])};
  }
  const bool ck_on = !ck.is_none() && glue::py_truth(nb::getattr(ck, "active", nb::bool_(false)));
  if (!ck_key.is_none() && glue::py_truth(ck_key)) {
    in.ck_key = py_str(ck_key);
    in.ck_key_value = glue::fp_of(ck_key);
  }
  in.fill_dem = !fill_dem.is_none();
  if (in.fill_dem) {
    in.dem = dem_source(fill_dem);
    if (in.dem.given()) {
      try {
        in.dem_frame = dem_frame(fennik);
      } catch (nb::python_error& err) {
        if (!err.matches(PyExc_Exception)) throw;
        in.dem.error = py_str(err.value());
      }
    }
  }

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
    svc.load_prep = [] {
      nb::gil_scoped_acquire gil;
      RunObjects& o = run();
      return prep_state(load_prep(o.ck, o.key, o.prog));
    };
    svc.save_prep = [](const lm::OrthoServices::PrepSave& ps) {
      nb::gil_scoped_acquire gil;
      save_prep_call(nb::handle(), ps);
    };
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
