/*
 * Translates coordinate systems between pyproj objects and text, and picks the function that
 * resolves a system's label. The engine side sees only WKT or other descriptive text, and pyproj
 * is reached through pyproj_class or its exceptions module.
 */
#include "glue/convert/crs.hpp"

#include <nanobind/stl/string.h>

#include "geodata/pelsor/pelsor.hpp"
#include "glue/convert/depth.hpp"
#include "glue/glue.hpp"
#include "glue/host.hpp"

namespace velmora::glue {
namespace nb = nanobind;
namespace {

nb::object pyproj_class() { return nb::module_::import_("pyproj").attr("CRS"); }

}  // namespace

nb::object pyproj_crs(const std::optional<std::string>& wkt) {
  if (!wkt) return nb::none();
  return pyproj_class().attr("from_wkt")(nb::str(wkt->c_str(), wkt->size()));
}

std::optional<std::string> crs_wkt(nb::handle crs) {
  if (crs.is_none()) return std::nullopt;
  return str_text(crs.attr("to_wkt")());
}

std::string crs_input_text(nb::handle crs) {
  if (PyUnicode_Check(crs.ptr())) return str_text(crs);
  // Python's bool is a subclass of int, so without the second test True would become "EPSG:True".
  // The integer 4326 becomes "EPSG:4326".
  if (PyLong_Check(crs.ptr()) && !PyBool_Check(crs.ptr())) return "EPSG:" + str_text(crs);
  if (nb::hasattr(crs, "to_wkt")) return str_text(crs.attr("to_wkt")());
  return str_text(pyproj_class().attr("from_user_input")(crs).attr("to_wkt")());
}

void set_crs_error(const char* msg) {
  nb::object err = nb::module_::import_("pyproj.exceptions").attr("CRSError");
  PyErr_SetString(err.ptr(), msg);
}

CrsResolver pelsor_target_crs() {
  nb::object fn;
  try {
    fn = nb::module_::import_("velmora.geodata.pelsor").attr("target_crs");
  } catch (nb::python_error&) {
    // The import failure is not raised here, so a run that needs no label can go on. The import is
    // tried again at each call; if it succeeds then, the engine's resolver answers.
    return [](const std::string& label, double lon0, double lat0) -> std::optional<std::string> {
      nb::gil_scoped_acquire gil;
      nb::module_::import_("velmora.geodata.pelsor");
      return pelsor::target_crs_wkt(label, lon0, lat0);
    };
  }
  if (is_own_function(fn, "velmora.geodata.pelsor", "target_crs")) return pelsor::target_crs_wkt;
  // The PyRef keeps the host's function for as long as the resolver exists, and the lock is taken
  // per call because the engine may ask from a thread that does not hold it.
  return [f = PyRef(fn)](const std::string& label, double lon0,
                         double lat0) -> std::optional<std::string> {
    nb::gil_scoped_acquire gil;
    nb::object res =
        py_call(f.get(), nb::str(label.c_str(), label.size()), nb::float_(lon0), nb::float_(lat0));
    nb::object crs = res[nb::int_(0)];
    if (crs.is_none()) return std::nullopt;
    return str_text(crs.attr("to_wkt")());
  };
}

}  // namespace velmora::glue
