// velmora.photo.fennik: structure from motion. The module's load: imports, the settings
// (environment read here, once), then the functions in definition order.
#include "binding.hpp"
#include "photo/fennik/bundle.hpp"

namespace velmora::fennik_py {
namespace {

using fennik::Settings;

// VELMORA_BA_SUB: a bad piece or fewer than three numbers fail the import with ValueError.
void ba_sub_from_env(Settings& s, const std::optional<std::string>& text) {
  s.BA_SUB = fennik::parse_ba_sub(text);
}

// The module's settings, in definition order, with their environment rules.
glue::Settings<Settings> kSettings = {
    {"BA_EXACT", &Settings::BA_EXACT, {"VELMORA_BA_EXACT", glue::EnvRule::Exact1}},
    {"BA_SUB", &Settings::BA_SUB, {"VELMORA_BA_SUB", glue::EnvRule::Parse, &ba_sub_from_env}},
    {"LSMR_TOL", &Settings::LSMR_TOL},
    {"FOCAL_SIGMA_CAL", &Settings::FOCAL_SIGMA_CAL, {"VELMORA_SIGF", glue::EnvRule::Float}},
    {"FOCAL_SIGMA", &Settings::FOCAL_SIGMA},
    // the class Cam is defined here
    {"MATCH_SAVE_S", &Settings::MATCH_SAVE_S},
    {"SANE_FAR", &Settings::SANE_FAR},
    {"MIN_RAY_ANGLE", &Settings::MIN_RAY_ANGLE},
    {"RESCUE", &Settings::RESCUE, {"VELMORA_FENNIK_RESCUE", glue::EnvRule::Switch}},
    {"TWO_VIEW", &Settings::TWO_VIEW, {"VELMORA_FENNIK_2VIEW", glue::EnvRule::Switch}},
    {"RESCUE_PASSES",
     &Settings::RESCUE_PASSES,
     {"VELMORA_FENNIK_RESCUE_PASSES", glue::EnvRule::Int}},
    {"REG_MIN_OBS", &Settings::REG_MIN_OBS},
    {"BA_CK", &Settings::BA_CK},
    {"BA_STEPS", &Settings::BA_STEPS},
    {"ATTITUDE_TOL", &Settings::ATTITUDE_TOL},
};

nb::handle g_module;

}  // namespace

nb::handle module() { return g_module; }

Settings read_settings() { return kSettings.read(); }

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
  const velmora::fennik::Settings s = fp::kSettings.from_env();
  const size_t cam_at = fp::kSettings.index("MATCH_SAVE_S");
  fp::kSettings.define(m, s, 0, cam_at);
  glue::make_record_class(m, "Cam");
  fp::kSettings.define(m, s, cam_at, fp::kSettings.size());
  // SANE_FAR and REG_MIN_OBS are read now, as load-time defaults.
  fp::bind_solver(m);
  fp::bind_ba(m);
  fp::bind_cameras(m);
  fp::bind_driver(m);
}
