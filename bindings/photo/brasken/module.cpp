// velmora.photo.brasken: the module's constants, INFO, Cancelled and the Meta record;
// the shared photo basics (meta, camera, features, listing) and the fast 2D mode
// (mosaic/) add their functions from their own files.
#include "glue/glue.hpp"
#include "photo/brasken/bind.hpp"
#include "photo/brasken/settings.hpp"

namespace nb = nanobind;
namespace glue = velmora::glue;
using velmora::brasken::Settings;

namespace {

// Sets up the Python module: this table pairs each constant's Python name with its Settings
// member, and the init code fills a Settings, defines the constants from it, creates the shared
// objects and lets each bind function add its group. Several of those functions keep the table's
// address for later calls, which is why it has static storage instead of living in the init
// function.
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









}  // namespace

VELMORA_MODULE(brasken, m) {
  glue::init_module(m);
  // The coverage module loads with brasken; a failure there fails this import.
  glue::bind_import(m, "cressin", "velmora.photo.cressin");

  Settings s;
  // The environment is read once, at import; a variable changed later does not reach these
  // constants.
  s.COLOR_BALANCE = glue::env_switch("VELMORA_COLORBAL", true);
  long long tw = glue::env_int("VELMORA_TILE_WORKERS", 0);
  // Zero, also the fallback for an unset variable, selects a worker count derived from the number
  // of CPUs. With VELMORA_TILE_WORKERS=3 the value is 3 on any machine.
  s.TILE_WORKERS = tw != 0 ? tw : velmora::brasken::default_tile_workers(glue::cpu_count());
  s.MULTIBAND = glue::env_switch("VELMORA_MULTIBAND", true);
  kSettings.define(m, s);

  m.attr("INFO") = nb::dict();
  nb::object builtins = nb::module_::import_("builtins");
  // Cancelled is made by calling type(name, bases, namespace), as a class statement would do. With
  // Exception as its base, a plain `except Exception` catches it too. __module__ and __qualname__
  // tell tracebacks and pickle where the class is found.
  nb::dict ns;
  ns["__module__"] = m.attr("__name__");
  ns["__qualname__"] = nb::str("Cancelled");
  m.attr("Cancelled") =
      builtins.attr("type")(nb::str("Cancelled"), nb::make_tuple(builtins.attr("Exception")), ns);
  glue::make_record_class(m, "Meta");
  m.attr("_MAPS") = nb::dict();
  m.attr("_MAPS_LOCK") = nb::module_::import_("threading").attr("Lock")();

  namespace bp = velmora::brasken_py;
  bp::bind_meta(m, kSettings);
  bp::bind_camera(m);
  bp::bind_features(m, kSettings);
  bp::bind_listing(m, kSettings);
  bp::bind_placement(m, kSettings);
  bp::bind_mosaic(m, kSettings);
  bp::bind_driver(m, kSettings);
}
