#include "glue/convert/crs.hpp"

#include <nanobind/stl/string.h>

namespace velmora::glue {
namespace nb = nanobind;
namespace {

nb::object pyproj_class() { return nb::module_::import_("pyproj").attr("CRS"); }
std::string text(nb::handle h) { return nb::cast<std::string>(nb::str(h)); }

}  // namespace

nb::object pyproj_crs(const std::optional<std::string>& wkt) {
  if (!wkt) return nb::none();
  return pyproj_class().attr("from_wkt")(nb::str(wkt->c_str(), wkt->size()));
}

std::optional<std::string> crs_wkt(nb::handle crs) {
  if (crs.is_none()) return std::nullopt;
  return text(crs.attr("to_wkt")());
}

std::string crs_input_text(nb::handle crs) {
  if (PyUnicode_Check(crs.ptr())) return text(crs);
  if (PyLong_Check(crs.ptr()) && !PyBool_Check(crs.ptr())) return "EPSG:" + text(crs);
  if (nb::hasattr(crs, "to_wkt")) return text(crs.attr("to_wkt")());
  return text(pyproj_class().attr("from_user_input")(crs).attr("to_wkt")());
}

void set_crs_error(const char* msg) {
  nb::object err = nb::module_::import_("pyproj.exceptions").attr("CRSError");
  PyErr_SetString(err.ptr(), msg);
}

}  // namespace velmora::glue
