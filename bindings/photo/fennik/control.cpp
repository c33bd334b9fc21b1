// Control points of a run: the host's ControlInput dictionary as the driver's records,
// the coordinate-system resolver of velmora.geodata.pelsor, and the drimble module's
// constants; the height source's values for the engine's height control.
#include <nanobind/stl/string.h>

#include "base/errors.hpp"
#include "glue/convert/control.hpp"
#include "glue/convert/crs.hpp"
#include "glue/convert/records.hpp"
#include "glue/glue.hpp"
#include "glue/host.hpp"
#include "glue/laz.hpp"
#include "photo/drimble/settings_table.hpp"
#include "photo/fennik/binding.hpp"
#include "photo/fennik/height_source.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace velmora::fennik_py {
namespace {

double real(nb::handle v) { return nb::cast<double>(nb::float_(v)); }

// A Python error inside the preparation is an ordinary failure of it.
using glue::host_failure;

fennik::ControlInput control_from_py(nb::handle d) {
  nb::object pts = d["drimbles"], marks = d["marks"];
  nb::object crs = d.attr("get")("crs", "auto");
  fennik::ControlInput c;
  c.points = glue::control_points_from_py(pts);
  c.marks = glue::control_marks_from_py(marks);
  c.crs = crs.is_none() ? std::nullopt : std::optional<std::string>(glue::str_text(crs));
  return c;
}

}  // namespace

void fill_control(fennik::DriverHost& host, fennik::DriverSettings& ds, nb::handle drimble) {
  // Loading the module is not part of the guarded preparation: its failure ends the run.
  nb::object mod = nb::module_::import_("velmora.photo.drimble");
  ds.drimble = drimble_py::settings_from_py(mod);
  nb::object input = nb::borrow(drimble);
  host.control_input = [input] {
    return host_failure([&] {
      nb::gil_scoped_acquire gil;
      return control_from_py(input);
    });
  };
  host.target_crs = [resolve = glue::pelsor_target_crs()](const std::string& spec, double lon0,
                                                          double lat0) {
    return host_failure([&] { return resolve(spec, lon0, lat0); });
  };
  // The points get their local coordinates as drimble's own prepare_ba leaves them.
  host.control_prepared = [input](const std::vector<drimble::ControlPoint>& pts) {
    host_failure([&] {
      nb::gil_scoped_acquire gil;
      glue::write_local(input["drimbles"], pts);
    });
  };
}

void fill_lidar(fennik::RunInput& in, fennik::DriverHost& host, nb::handle lidar) {
  nb::object get = lidar.attr("get");
  nb::object path = get("path"), crs = get("crs"), sigma = get("sigma"), hold = get("hold");
  fennik::HeightSource src;
  // A sigma or hold that is no number fails here, before any solve.
  if (!sigma.is_none()) src.sigma = real(sigma);
  if (!hold.is_none()) src.hold = real(hold);
  src.path_text = glue::str_text(nb::str(path));
  src.crs_text = glue::str_text(nb::str(crs));
  in.lidar_key = fennik::height_key(src);
  src.path = path.is_none() ? std::string("None") : glue::fs_path(path);
  if (!crs.is_none()) src.crs = glue::str_text(crs);
  fennik::use_height_source(host, src, glue::laz_blocks);
  // A LAZ cloud's reader is the host's: its errors are failures of the selection like any
  // other.
  host.lidar_select = [select = std::move(host.lidar_select)](
                          const std::vector<double>& rows, long long n, double datum,
                          const Eigen::Vector2d& origin, long long epsg) {
    return host_failure([&] { return select(rows, n, datum, origin, epsg); });
  };
}

}  // namespace velmora::fennik_py
