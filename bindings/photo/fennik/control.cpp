// Control points of a run: the host's ControlInput dictionary as the driver's records,
// the coordinate-system resolver of velmora.geodata.pelsor, and the drimble module's
// constants; the height source's values for the engine's height control.
#include <nanobind/stl/string.h>

#include "glue/convert/bundle.hpp"
#include "glue/convert/control.hpp"
#include "glue/convert/crs.hpp"
#include "glue/glue.hpp"
#include "glue/host.hpp"
#include "glue/laz.hpp"
#include "photo/drimble/settings_table.hpp"
#include "photo/fennik/binding.hpp"
#include "photo/fennik/height_source.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace velmora::fennik_py {

// A Python error inside the preparation is an ordinary failure of it.
using glue::host_failure;

void fill_control(fennik::DriverHost& host, fennik::DriverSettings& ds, nb::handle drimble) {
  // Loading the module is not part of the guarded preparation: its failure ends the run.
  nb::object mod = nb::module_::import_("velmora.photo.drimble");
  ds.drimble = drimble_py::settings_from_py(mod);
  nb::object input = nb::borrow(drimble);
  host.control_input = [input] {
    return host_failure([&] {
      nb::gil_scoped_acquire gil;
      return glue::control_input_from_py(input);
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
  // A sigma or hold that is no number fails here, before any solve.
  const fennik::HeightSource src = glue::height_source_from_py(lidar);
  fennik::use_height_source(in, host, src, glue::laz_blocks);
  // A LAZ cloud's reader is the host's: its errors are failures of the selection like any
  // other.
  host.lidar_select = [select = std::move(host.lidar_select)](
                          const std::vector<double>& rows, long long n, double datum,
                          const Eigen::Vector2d& origin, long long epsg) {
    return host_failure([&] { return select(rows, n, datum, origin, epsg); });
  };
}

}  // namespace velmora::fennik_py
