// Coordinate systems of the control points.
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>

#include "photo/drimble/convert.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace velmora::drimble_py {

// Connects the control-point coordinate-system functions to Python. Point dictionaries are read
// into C++ records with only x and y requested, then passed to the engine with the current
// settings and the target_crs resolver. to_local also writes its results back into the caller's
// points.
void bind_crs(nb::module_& m) {
  m.def(
      "_make_tf",
      [](const std::string& label, long long epsg, double lon0, double lat0) -> nb::object {
        auto tf = dr::make_tf(label, epsg, lon0, lat0, target_crs());
        if (!tf) return nb::none();
        nb::object pyproj = nb::module_::import_("pyproj");
        // The engine only picks the source system; the object returned is a real pyproj
        // Transformer. always_xy fixes the axis order as x or longitude first.
        nb::object src = pyproj.attr("CRS").attr("from_user_input")(str_py(tf->source()));
        return pyproj.attr("Transformer")
            .attr("from_crs")(src, nb::int_(epsg), "always_xy"_a = true);
      },
      // the keyword is the interface's name for the label
      "spec"_a, "epsg"_a, "lon0"_a, "lat0"_a);
  m.def(
      "guess_crs",
      [](nb::handle drimbles, nb::handle origin, long long epsg, nb::handle lon0, nb::handle lat0) {
        auto pts = points_from_py(drimbles, true);
        std::optional<double> lo, la;
        // lat0 is looked at only when lon0 is given. A lon0 without lat0 passes NaN as the
        // latitude, and without lon0 both stay empty.
        if (!lon0.is_none()) {
          lo = as_double(lon0);
          la = lat0.is_none() ? std::nan("") : as_double(lat0);
        }
        return dr::guess_crs(pts, origin_from_py(origin), epsg, lo, la, settings(), target_crs());
      },
      "drimbles"_a, "origin"_a, "epsg"_a, "lon0"_a.none() = nb::none(),
      "lat0"_a.none() = nb::none());
  m.def(
      "to_local",
      [](nb::handle drimbles, nb::handle crs_spec, nb::handle origin, long long epsg) {
        auto pts = points_from_py(drimbles, true);
        // The engine works on the copies in pts, so if it throws, write_local is not reached and
        // the caller's points keep their old values.
        std::string label = dr::to_local(pts, opt_text(crs_spec), origin_from_py(origin), epsg,
                                         settings(), target_crs());
        write_local(drimbles, pts);
        return label;
      },
      "drimbles"_a, "crs_spec"_a.none(), "origin"_a, "epsg"_a);
  m.def(
      "describe_spec",
      [](nb::handle label) -> nb::object {
        if (label.is_none()) return nb::none();
        std::string s = text(label);
        auto d = dr::describe_spec(s);
        // The comparison uses the text form, so an integer 4326 whose description is also "4326"
        // comes back as the integer.
        if (*d == s) return nb::borrow(label);  // anything else comes back as given
        return str_py(*d);
      },
      "spec"_a.none());
}

}  // namespace velmora::drimble_py
