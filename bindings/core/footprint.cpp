// velmora.core.footprint: the ground footprint of a camera along its true direction, the
// nadir test and the angle between viewing rays.
#include <nanobind/stl/optional.h>

#include "core/footprint/footprint.hpp"
#include "core/footprint_settings.hpp"
#include "glue/convert/eigen.hpp"
#include "glue/glue.hpp"

namespace nb = nanobind;
namespace glue = velmora::glue;
namespace fp = velmora::footprint;
using namespace nb::literals;

namespace {

// Takes camera geometry from Python, passes it to the fp functions and returns arrays, tuples,
// plain values or shapely polygons. Matrices and points are converted by the two helpers here, and
// the camera numbers travel together as one braced group. Where fp gives back an empty optional,
// Python receives None. Settings are published at load, before the functions are defined, because
// some default arguments are taken from them.
Eigen::Matrix3d rotation(nb::handle R) { return glue::mat3(R, "Rcw"); }
Eigen::Vector3d point(nb::handle p, const char* what) { return glue::vec3(p, what); }

// Copies the matrix into a vector that the numpy array then takes over. The storage is read
// straight through, so M must be row-major: a 2x3 matrix stored as 1 to 6 gives rows 1 2 3 and 4 5
// 6. A column-major type would come out scrambled.
template <class M>
nb::object rows_to_numpy(const M& a) {
  std::vector<double> v(a.data(), a.data() + a.size());  // row-major storage
  return glue::vec_to_numpy(std::move(v), {(size_t)a.rows(), (size_t)a.cols()});
}

}  // namespace

VELMORA_MODULE(footprint, m) {
  glue::init_module(m);
  fp::Settings s;
  // Set before the table is defined, so that the module attribute starts with the environment's
  // value.
  s.TRUE_FOOTPRINT = glue::env_switch("VELMORA_TRUE_FOOTPRINT", true);
  velmora::footprint_py::settings_table().define(m, s);
  // Defaults that name a constant keep its value at load.
  const long long n0 = s.EDGE_SAMPLES;
  // Setting FAR_RANGE on the module later does not change the default of far; a caller must pass
  // far instead. The sample count is fixed in the same way, and only _rays takes it as an
  // argument.
  const double far0 = s.FAR_RANGE;

  m.def(
      "_rays",
      [](nb::handle Rcw, double fx, double fy, double cx, double cy, double w, double h,
         long long n) {
        // The braces are filled by position and all six values are doubles, so a swapped pair
        // would compile without complaint. Keep the order fx, fy, cx, cy, w, h.
        return rows_to_numpy(fp::rays(rotation(Rcw), {fx, fy, cx, cy, w, h}, n));
      },
      "Rcw"_a, "fx"_a, "fy"_a, "cx"_a, "cy"_a, "w"_a, "h"_a, "n"_a = n0);

  m.def(
      "slant_limit",
      [](double H, double f, std::optional<double> max_gsd, double far) {
        // None arrives here as an empty optional, which is different from a limit of 0.
        return fp::slant_limit(H, f, max_gsd, far);
      },
      "H"_a, "f"_a, "max_gsd"_a = nb::none(), "far"_a = far0);

  m.def(
      "ground_points",
      [n0](nb::handle Rcw, nb::handle C, double fx, double fy, double cx, double cy, double w,
           double h, double z, double far, std::optional<double> max_gsd) -> nb::object {
        auto p = fp::ground_points(rotation(Rcw), point(C, "C"), {fx, fy, cx, cy, w, h}, z, far,
                                   max_gsd, n0);
        // Callers must test for None before using the result as an array.
        if (!p) return nb::none();
        return rows_to_numpy(*p);
      },
      "Rcw"_a, "C"_a, "fx"_a, "fy"_a, "cx"_a, "cy"_a, "w"_a, "h"_a, "z"_a, "far"_a = far0,
      "max_gsd"_a = nb::none());

  m.def(
      "polygon",
      [n0](nb::handle Rcw, nb::handle C, double fx, double fy, double cx, double cy, double w,
           double h, double z, double far) -> nb::object {
        // Imported at call time, so the module loads without shapely. The import comes first, so
        // shapely is needed even when the answer is None.
        nb::object Polygon = nb::module_::import_("shapely.geometry").attr("Polygon");
        // No max_gsd is passed, so this outline can differ from what ground_points gives with a
        // limit set.
        auto p = fp::ground_points(rotation(Rcw), point(C, "C"), {fx, fy, cx, cy, w, h}, z, far,
                                   std::nullopt, n0);
        if (!p) return nb::none();
        nb::object poly = Polygon(rows_to_numpy(*p));
        // An outline that crosses itself is invalid, and a zero-width buffer rebuilds it. The
        // result may be empty or in several parts, so the checks below run after this step.
        if (!nb::cast<bool>(poly.attr("is_valid"))) poly = poly.attr("buffer")(0);
        if (nb::cast<bool>(poly.attr("is_empty"))) return nb::none();
        double area = nb::cast<double>(poly.attr("area"));
        // Written as a negation so that a NaN area is turned away too; a plain test for area <= 0
        // would let it through.
        if (!(area > 0)) return nb::none();
        return poly;
      },
      "Rcw"_a, "C"_a, "fx"_a, "fy"_a, "cx"_a, "cy"_a, "w"_a, "h"_a, "z"_a, "far"_a = far0);

  m.def(
      "bbox",
      [n0](nb::handle Rcw, nb::handle C, double fx, double fy, double cx, double cy, double w,
           double h, double zlo, double zhi, double far, double pad,
           std::optional<double> max_gsd) -> nb::object {
        // Takes a low and a high ground level, zlo and zhi, where ground_points takes the single
        // level z.
        auto b = fp::bbox(rotation(Rcw), point(C, "C"), {fx, fy, cx, cy, w, h}, zlo, zhi, far, pad,
                          max_gsd, n0);
        if (!b) return nb::none();
        return nb::make_tuple((*b)[0], (*b)[1], (*b)[2], (*b)[3]);
      },
      "Rcw"_a, "C"_a, "fx"_a, "fy"_a, "cx"_a, "cy"_a, "w"_a, "h"_a, "zlo"_a, "zhi"_a,
      "far"_a = far0, "pad"_a = 0.0, "max_gsd"_a = nb::none());

  m.def(
      "sees_nadir",
      [](nb::handle Rcw, double fx, double fy, double cx, double cy, double w, double h) {
        // Needs only the rotation and the camera numbers; the camera's position plays no part.
        return fp::sees_nadir(rotation(Rcw), {fx, fy, cx, cy, w, h});
      },
      "Rcw"_a, "fx"_a, "fy"_a, "cx"_a, "cy"_a, "w"_a, "h"_a);

  m.def(
      "ray_angle_deg",
      [](nb::handle Ca, nb::handle Cb, nb::handle P) {
        // Each name goes along with its value, so glue::vec3 is told which of the three arguments
        // it is converting.
        return fp::ray_angle_deg(point(Ca, "Ca"), point(Cb, "Cb"), point(P, "P"));
      },
      "Ca"_a, "Cb"_a, "P"_a);
}
