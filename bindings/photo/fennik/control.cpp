// Control points of a run: the host's ControlInput dictionary as the driver's records,
// the coordinate-system resolver of velmora.geodata.pelsor, and the drimble module's
// constants.
#include <nanobind/stl/string.h>

#include "base/errors.hpp"
#include "geodata/fenwor/fenwor.hpp"
#include "glue/convert/records.hpp"
#include "glue/glue.hpp"
#include "glue/host.hpp"
#include "glue/laz.hpp"
#include "photo/drimble/settings_table.hpp"
#include "photo/fennik/binding.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace velmora::fennik_py {
namespace {

std::string text(nb::handle s) { return nb::cast<std::string>(nb::str(s)); }
nb::str pystr(const std::string& s) { return nb::str(s.c_str(), s.size()); }
double real(nb::handle v) { return nb::cast<double>(nb::float_(v)); }

// A Python error inside the preparation as the engine sees it: a stop stays a stop, an
// interrupt or exit request passes through untouched, anything else is an ordinary
// failure carrying the exception's text.
template <class F>
decltype(auto) converted(F&& f) {
  try {
    return glue::host_call(std::forward<F>(f));
  } catch (nb::python_error& e) {
    std::string msg;
    {
      nb::gil_scoped_acquire gil;
      if (e.matches(PyExc_KeyboardInterrupt) || e.matches(PyExc_SystemExit)) throw;
      msg = text(e.value());
    }
    throw RuntimeError(msg);
  }
}

fennik::ControlInput control_from_py(nb::handle d) {
  fennik::ControlInput c;
  nb::object pts = d["drimbles"];
  nb::object marks = d["marks"];
  nb::object crs = nb::borrow(d.attr("get")("crs", "auto"));
  for (nb::handle o : pts) {
    drimble::ControlPoint p;
    p.x = real(o["x"]);
    p.y = real(o["y"]);
    p.z = real(o["z"]);
    p.name = text(o["name"]);
    p.kind = text(o["kind"]);
    c.points.push_back(std::move(p));
  }
  nb::object tuple = nb::module_::import_("builtins").attr("tuple");
  for (nb::handle m : marks) {
    nb::object t = tuple(m);
    size_t n = nb::len(t);
    if (n != 4)
      throw nb::value_error(
          n > 4 ? "too many values to unpack (expected 4)"
                : ("not enough values to unpack (expected 4, got " + std::to_string(n) + ")")
                      .c_str());
    c.marks.push_back({text(t[0]), text(t[1]), real(t[2]), real(t[3])});
  }
  if (crs.is_none())
    c.crs = std::nullopt;
  else
    c.crs = text(crs);
  return c;
}

}  // namespace

void fill_control(fennik::DriverHost& host, fennik::DriverSettings& ds, nb::handle drimble) {
  // Loading the module is not part of the guarded preparation: its failure ends the run.
  nb::object mod = nb::module_::import_("velmora.photo.drimble");
  ds.drimble = drimble_py::settings_from_py(mod);
  nb::object input = nb::borrow(drimble);
  host.control_input = [input] {
    return converted([&] {
      nb::gil_scoped_acquire gil;
      return control_from_py(input);
    });
  };
  host.target_crs = [](const std::string& spec, double lon0, double lat0) {
    return converted([&]() -> std::optional<std::string> {
      nb::gil_scoped_acquire gil;
      nb::object res = nb::module_::import_("velmora.geodata.pelsor")
                           .attr("target_crs")(pystr(spec), nb::float_(lon0), nb::float_(lat0));
      nb::object crs = res[nb::int_(0)];
      if (crs.is_none()) return std::nullopt;
      return text(crs.attr("to_wkt")());
    });
  };
  // The points get their local coordinates as drimble's own prepare_ba leaves them.
  host.control_prepared = [input](const std::vector<drimble::ControlPoint>& pts) {
    converted([&] {
      nb::gil_scoped_acquire gil;
      size_t i = 0;
      for (nb::handle o : input["drimbles"]) {
        if (i >= pts.size()) break;
        const auto& p = pts[i++];
        if (!p.local) continue;
        o["E"] = nb::float_(p.E);
        o["N"] = nb::float_(p.N);
        o["Z"] = o["z"];
      }
    });
  };
}

void fill_lidar(fennik::RunInput& in, fennik::DriverHost& host, nb::handle lidar) {
  nb::object get = lidar.attr("get");
  nb::object path = get("path"), crs = get("crs"), sigma = get("sigma"), hold = get("hold");
  // The fingerprint item; a sigma or hold that is no number fails here, before any solve.
  const double sig = sigma.is_none() ? 0.15 : real(sigma);
  const double h = hold.is_none() ? 0.3 : real(hold);
  in.lidar_key =
      FpValue::list({FpValue::text(text(nb::str(path))), FpValue::text(text(nb::str(crs))),
                     FpValue::real(sig), FpValue::real(h)});
  std::string p = path.is_none() ? std::string("None") : glue::fs_path(path);
  std::optional<std::string> c;
  if (!crs.is_none()) c = text(crs);
  const bool dem = fenwor::is_dem(p);
  host.lidar_sig = sigma.is_none() && dem ? fenwor::Settings{}.DEM_SIGMA : sig;
  Progress progress = host.progress;
  Cancel cancel = host.cancel;
  host.lidar_select = [p, c, h, dem, progress, cancel](const std::vector<double>& rows, long long,
                                                       double datum, const Eigen::Vector2d& origin,
                                                       long long epsg) {
    // The source's lines without their surrounding white space.
    Progress strip = [progress](const std::string& line) {
      const size_t a = line.find_first_not_of(" \t\n\r\f\v");
      const size_t b = line.find_last_not_of(" \t\n\r\f\v");
      report(progress, a == std::string::npos ? std::string() : line.substr(a, b - a + 1));
    };
    // A DEM raster carries its own coordinate system. A LAZ cloud's reader is the host's:
    // its errors are failures of the selection like any other.
    fenwor::Selection s = converted([&] {
      return dem ? fenwor::select_dem(p, epsg, {origin[0], origin[1]}, rows, datum, h, strip,
                                      cancel)
                 : fenwor::select(p, c, epsg, {origin[0], origin[1]}, rows, datum, h, strip, cancel,
                                  {}, glue::laz_blocks);
    });
    fennik::HeightSelection out;
    out.use = s.use, out.hold = s.hold, out.z_use = s.z_use, out.z_hold = s.z_hold;
    out.n_stable = s.n_stable, out.n_in = s.n_in;
    out.before = s.before;
    return out;
  };
  host.lidar_check = [](const std::vector<double>& rows, long long,
                        const std::vector<long long>& idx, const std::vector<double>& z,
                        double dz) {
    return fenwor::check(rows, {0.0, 0.0}, idx, z, dz);
  };
}

}  // namespace velmora::fennik_py
