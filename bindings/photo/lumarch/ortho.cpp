// orthorectify and the command line. The binding converts the arguments and hooks, reads
// the settings of lumarch and of the modules its engine runs (ortho_args.cpp), hands the
// driver the engine's own steps (a module function the host replaced is wrapped instead:
// ortho_steps.cpp) and the run-fact dictionary INFO, and runs the driver without the lock.
#include <nanobind/stl/string.h>

#include <memory>
#include <optional>

#include "glue/host.hpp"
#include "glue/convert/numpy.hpp"
#include "photo/lumarch/dense_host.hpp"
#include "photo/lumarch/ortho_convert.hpp"
#include "photo/lumarch/ortho_steps.hpp"

namespace velmora::lumarch_py {

using namespace nb::literals;

namespace {

nb::object mod(const std::string& path) { return module_attr(path); }
nb::object builtins() { return nb::module_::import_("builtins"); }

// The error text a guard reports (str of the error); nothing for a stop.
std::optional<std::string> describe(const std::exception& e) {
  if (auto pe = dynamic_cast<const nb::python_error*>(&e)) {
    nb::gil_scoped_acquire gil;
    nb::python_error& err = const_cast<nb::python_error&>(*pe);
    if (glue::is_cancelled(err)) return std::nullopt;
    if (!err.matches(PyExc_Exception)) return std::nullopt;
    return str_text(err.value());
  }
  if (dynamic_cast<const glue::HostCancelled*>(&e)) return std::nullopt;
  return std::string(e.what());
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
  if (!ck.is_none()) checkpoint_prep(svc);
  apply_services(svc);
  {
    Run::In scope(objs);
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
  keep_gray_steps(m);
}

}  // namespace velmora::lumarch_py
