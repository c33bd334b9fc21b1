// velmora.photo.fennik: structure from motion. The module's load: imports, the settings
// (environment read here, once), then the functions in definition order.
#include <nanobind/stl/tuple.h>

#include "binding.hpp"
#include "glue/glue.hpp"

namespace velmora::fennik_py {
namespace {

namespace glue = velmora::glue;
using fennik::Settings;

// The settings table is split around BA_SUB, a tuple of integers, which is put on the
// module by hand in its place.
glue::Settings<Settings> kHead = {
    {"BA_EXACT", &Settings::BA_EXACT},
};
glue::Settings<Settings> kTail = {
    {"LSMR_TOL", &Settings::LSMR_TOL},
    {"FOCAL_SIGMA_CAL", &Settings::FOCAL_SIGMA_CAL},
    {"FOCAL_SIGMA", &Settings::FOCAL_SIGMA},
};
glue::Settings<Settings> kRest = {
    {"MATCH_SAVE_S", &Settings::MATCH_SAVE_S},
    {"SANE_FAR", &Settings::SANE_FAR},
    {"MIN_RAY_ANGLE", &Settings::MIN_RAY_ANGLE},
    {"RESCUE", &Settings::RESCUE},
    {"TWO_VIEW", &Settings::TWO_VIEW},
    {"RESCUE_PASSES", &Settings::RESCUE_PASSES},
    {"REG_MIN_OBS", &Settings::REG_MIN_OBS},
    {"BA_CK", &Settings::BA_CK},
    {"BA_STEPS", &Settings::BA_STEPS},
};

nb::handle g_module;

}  // namespace

nb::handle module() { return g_module; }

Settings read_settings() {
  Settings s = kRest.read();
  const Settings head = kHead.read(), tail = kTail.read();
  s.BA_EXACT = head.BA_EXACT;
  s.LSMR_TOL = tail.LSMR_TOL;
  s.FOCAL_SIGMA_CAL = tail.FOCAL_SIGMA_CAL;
  s.FOCAL_SIGMA = tail.FOCAL_SIGMA;
  s.BA_SUB.clear();
  for (nb::handle v : nb::borrow(g_module).attr("BA_SUB")) s.BA_SUB.push_back(glue::settings_int(v, "BA_SUB"));
  return s;
}

}  // namespace velmora::fennik_py

VELMORA_MODULE(fennik, m) {
  namespace glue = velmora::glue;
  namespace fp = velmora::fennik_py;
  glue::init_module(m);
  fp::g_module = m;

  // Imports, in load order. The engine works with the C++ libraries; of the Python
  // libraries only NumPy crosses the boundary.
  glue::bind_import(m, "argparse", "argparse");
  glue::bind_import(m, "json", "json");
  glue::bind_import(m, "math", "math");
  glue::bind_import(m, "os", "os");
  glue::bind_import(m, "time", "time");
  m.attr("Path") = nanobind::module_::import_("pathlib").attr("Path");
  glue::bind_import(m, "np", "numpy");
  glue::bind_import(m, "quistle", "velmora.core.quistle");
  glue::bind_import(m, "resume", "velmora.core.resume");
  glue::bind_import(m, "g", "velmora.photo.brasken");

  // Settings, in order; the environment is read here, once.
  velmora::fennik::Settings s;
  s.BA_EXACT = glue::env_switch_exact1("VELMORA_BA_EXACT", true);
  fp::kHead.define(m, s);
  {
    // A bad piece or fewer than three numbers fail the import with a ValueError.
    s.BA_SUB = fp::env_ba_sub();
    nanobind::list sub;
    for (long long v : s.BA_SUB) sub.append(v);
    m.attr("BA_SUB") = nanobind::tuple(sub);
  }
  s.FOCAL_SIGMA_CAL = glue::env_float("VELMORA_SIGF", s.FOCAL_SIGMA_CAL);
  fp::kTail.define(m, s);
  glue::make_record_class(m, "Cam");
  s.RESCUE = glue::env_switch("VELMORA_FENNIK_RESCUE", true);
  s.TWO_VIEW = glue::env_switch("VELMORA_FENNIK_2VIEW", false);
  s.RESCUE_PASSES = glue::env_int("VELMORA_FENNIK_RESCUE_PASSES", s.RESCUE_PASSES);
  fp::kRest.define(m, s);
  // SANE_FAR and REG_MIN_OBS are read now, as load-time defaults.
  fp::bind_solver(m);
  fp::bind_ba(m);
  fp::bind_cameras(m);
  fp::bind_driver(m);
}
