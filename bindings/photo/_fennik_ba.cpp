// velmora.photo._fennik_ba: the bundle-adjustment functions of fennik on their own, with
// the module constants they read, so they can be exercised before they join fennik.
#include "glue/glue.hpp"

#include "fennik_ba.inc"

namespace nb = nanobind;

NB_MODULE(_fennik_ba, m) {
  velmora::glue::init_module(m);
  velmora::glue::bind_import(m, "g", "velmora.photo.brasken");
  m.attr("FOCAL_SIGMA") = 0.004;
  m.attr("LSMR_TOL") = 1e-06;
  m.attr("SANE_FAR") = 4.0;
  m.attr("REG_MIN_OBS") = 30;
  m.attr("RESCUE_PASSES") = velmora::glue::env_int("VELMORA_FENNIK_RESCUE_PASSES", 12);
  // Parsed at import like fennik's own setting, so a bad value fails here.
  m.attr("BA_SUB") = nb::module_::import_("builtins").attr("tuple")(nb::cast(fennik_ba::env_ba_sub()));
  bind_ba(m);
}
