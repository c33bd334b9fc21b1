#pragma once
// Coordinate systems between the host's pyproj CRS objects and the engine's WKT text.
// pyproj is imported only when a CRS object is made or read.
#include <nanobind/nanobind.h>

#include <functional>
#include <optional>
#include <string>

namespace velmora::glue {

// pyproj.CRS.from_wkt(wkt); nothing gives None.
nanobind::object pyproj_crs(const std::optional<std::string>& wkt);
// A host CRS object's to_wkt() text; None gives nothing.
std::optional<std::string> crs_wkt(nanobind::handle crs);
// A caller's CRS description as text PROJ reads: a text as it is, an integer as its EPSG
// code, a CRS object by its WKT, anything else through pyproj.CRS.from_user_input.
std::string crs_input_text(nanobind::handle crs);
// velmora.geodata.pelsor's resolver of coordinate-system labels (WKT of the system, nothing
// for none), as the module holds it now: its own compiled function is the engine's and runs
// without the interpreter; a host's replacement is called (as a service call, under the
// interpreter lock it takes) and answers a pyproj CRS or None first. A pelsor that does not
// import raises again when a label needs the resolver. Needs the interpreter lock.
using CrsResolver =
    std::function<std::optional<std::string>(const std::string& label, double lon0, double lat0)>;
CrsResolver pelsor_target_crs();

// Sets pyproj.exceptions.CRSError with `msg` as the pending Python error.
void set_crs_error(const char* msg);

}  // namespace velmora::glue
