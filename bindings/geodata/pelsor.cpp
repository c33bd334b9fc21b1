// velmora.geodata.pelsor (stand-in): coordinate systems of Vietnamese surveys by label,
// handed to callers as pyproj CRS objects.
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include "geodata/pelsor/finalize.hpp"
#include "geodata/pelsor/pelsor.hpp"
#include "geodata/pelsor/warp.hpp"
#include "glue/glue.hpp"

namespace nb = nanobind;
using namespace nb::literals;

VELMORA_MODULE(pelsor, m) {
  velmora::glue::init_module(m);
  m.def(
      "target_crs",
      [](const std::string& label, nb::handle lon0, nb::handle lat0) {
        double lo = lon0.is_none() ? std::nan("") : nb::cast<double>(nb::float_(lon0));
        double la = lat0.is_none() ? std::nan("") : nb::cast<double>(nb::float_(lat0));
        auto def = velmora::pelsor::target_definition(label, lo, la);
        if (!def) return nb::make_tuple(nb::none(), nb::none());
        auto wkt = velmora::pelsor::target_crs_wkt(label, lo, la);
        nb::object crs =
            nb::module_::import_("pyproj").attr("CRS").attr("from_wkt")(nb::str(wkt->c_str()));
        return nb::make_tuple(crs, nb::str(def->c_str()));
      },
      // the keyword is the interface's name for the label
      "spec"_a, "lon0"_a.none(), "lat0"_a.none());
  // North-up warp of a rotated raster; `crs` a pyproj CRS, a text or None (the source's).
  m.def(
      "warp_file",
      [](nb::handle src, nb::handle dst, nb::handle crs) {
        auto os = nb::module_::import_("os");
        std::string s = nb::cast<std::string>(os.attr("fspath")(src)),
                    d = nb::cast<std::string>(os.attr("fspath")(dst));
        std::string wkt = crs.is_none()                ? std::string()
                          : nb::hasattr(crs, "to_wkt") ? nb::cast<std::string>(crs.attr("to_wkt")())
                                                       : nb::cast<std::string>(nb::str(crs));
        velmora::glue::nogil([&] { velmora::pelsor::warp_file(s, d, wkt); });
      },
      "src"_a, "dst"_a, "crs"_a.none() = nb::none());
  m.attr("_builtin_warp_file") = m.attr("warp_file");
  // The finished rasters into the output system `crs_spec`; `lonlat` the survey's mean
  // (longitude, latitude); `progress(pc, msg)` gets each step. Returns the label.
  m.def(
      "finalize_outputs",
      [](nb::handle paths, const std::string& crs_text, nb::handle lonlat, nb::handle progress) {
        auto os = nb::module_::import_("os");
        std::vector<std::optional<std::string>> ps;
        for (nb::handle p : paths)
          ps.push_back(p.is_none() ? std::nullopt
                                   : std::optional<std::string>(
                                         nb::cast<std::string>(os.attr("fspath")(p))));
        nb::sequence ll = nb::borrow<nb::sequence>(lonlat);
        const double lon = nb::cast<double>(nb::float_(ll[0])),
                     lat = nb::cast<double>(nb::float_(ll[1]));
        nb::object cb = nb::borrow(progress);
        velmora::pelsor::PctProgress pr;
        if (!cb.is_none())
          pr = [cb](double pc, const std::string& msg) {
            nb::gil_scoped_acquire gil;
            cb(pc, msg);
          };
        return velmora::glue::nogil(
            [&] { return velmora::pelsor::finalize_outputs(ps, crs_text, lon, lat, pr); });
      },
      "paths"_a, "crs_spec"_a, "lonlat"_a, "progress"_a.none() = nb::none());
  // A coordinate system in words: a rasterio or pyproj CRS, a text, or None.
  m.def(
      "describe",
      [](nb::handle crs) {
        std::string wkt = crs.is_none()                ? std::string()
                          : nb::hasattr(crs, "to_wkt") ? nb::cast<std::string>(crs.attr("to_wkt")())
                                                       : nb::cast<std::string>(nb::str(crs));
        return velmora::pelsor::describe(wkt);
      },
      "crs"_a.none());
}
