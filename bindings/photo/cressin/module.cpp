// velmora.photo.cressin: coverage of the output tiles, keep mask, edge crop in place,
// coverage side files and re-crop from band backups.
#include <nanobind/stl/tuple.h>

#include "photo/cressin/cressin.hpp"
#include "photo/cressin/settings_table.hpp"

namespace nb = nanobind;
namespace glue = velmora::glue;
using velmora::cressin::Settings;

namespace velmora::cressin_py {

Settings settings() {
  Settings s = settings_table().read();
  s.Check();
  return s;
}

std::string path_text(nb::handle p) {
  nb::object t = nb::module_::import_("os").attr("fspath")(p);
  if (!nb::isinstance<nb::str>(t)) t = nb::module_::import_("os").attr("fsdecode")(t);
  return nb::cast<std::string>(t);
}

nb::object py_path(const std::string& s) {
  return nb::module_::import_("pathlib").attr("Path")(glue::str_py(s));
}

}  // namespace velmora::cressin_py

VELMORA_MODULE(cressin, m) {
  glue::init_module(m);
  namespace cp = velmora::cressin_py;
  const Settings defaults;
  // In the documented order: block side, grid limit, thresholds, scale, levels, warning.
  m.attr("BLOCK_M") = defaults.BLOCK_M;
  m.attr("MAX_GRID") = defaults.MAX_GRID;
  const auto& T = velmora::cressin::THRESHOLDS;
  const auto& L = velmora::cressin::LEVELS;
  m.attr("THRESHOLDS") = nb::make_tuple(T[0], T[1], T[2]);
  m.attr("SCALE") = defaults.SCALE;
  m.attr("LEVELS") = nb::make_tuple(L[0], L[1], L[2]);
  m.attr("WEAK_MIN") = defaults.WEAK_MIN;
  cp::settings_table().define(m, defaults);
  cp::bind_coverage(m);
  cp::bind_cut(m);
  cp::bind_files(m);
}
