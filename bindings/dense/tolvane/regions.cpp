// The keep regions: the KeepRegion record, the sphere, the fitted ellipsoid, the
// visibility box, the inside test and the region's text.
#include <nanobind/ndarray.h>
#include <nanobind/stl/string.h>

#include "base/errors.hpp"
#include "binding.hpp"
#include "dense/tolvane/regions.hpp"
#include "glue/convert/arrays.hpp"
#include "glue/convert/numpy.hpp"
#include "scene/camera.hpp"

namespace velmora::tolvane_py {

using namespace nb::literals;

namespace {

// Filled by bind_regions; region_py calls it and therefore cannot be used before that.
nb::object g_region_class;  // KeepRegion, kept by the module

// Three float64 numbers of an array-like.
Eigen::Vector3d vec3_field(nb::handle x, const char* what) {
  const std::vector<double> a = glue::doubles(x);
  // Only the number of values is checked here, so the message names the field to help a host that
  // builds its own region object.
  if (a.size() != 3) throw ValueError(std::string("KeepRegion.") + what + " must hold 3 numbers");
  return {a[0], a[1], a[2]};
}

}  // namespace

tv::Points3 rows3_of(nb::handle x, const char* what) {
  Arr a = arr_of(x);
  // An empty list arrives with shape (0,) and counts as no points, as does shape (0, 3). An empty
  // array of shape (0, 2) falls through to the error below.
  if (a.size() == 0 && (a.shape.size() == 1 || (a.shape.size() == 2 && a.shape[1] == 3)))
    return tv::Points3(0, 3);
  if (a.shape.size() != 2 || a.shape[1] != 3)
    throw ValueError(std::string(what) + " must be an (n, 3) array of points");
  tv::Points3 P((Eigen::Index)a.shape[0], 3);
  // The values are copied flat, so Points3 has to store its points row by row like the source.
  // Shape (4, 3) copies 12 numbers. The copy also lets callers release the interpreter lock while
  // they work on the points.
  std::copy(a.p, a.p + a.size(), P.data());
  return P;
}

// Reads any object with the right attributes, not just a KeepRegion. With with_rho false the rho
// attribute is not touched, so an object lacking it still works for the inside test.
tv::KeepRegion region_of(nb::handle reg, bool with_rho) {
  tv::KeepRegion r;
  r.kind = nb::cast<std::string>(nb::str(reg.attr("kind")));
  r.c = vec3_field(reg.attr("c"), "c");
  const std::vector<double> u = glue::doubles(reg.attr("U"));
  if (u.size() != 9) throw ValueError("KeepRegion.U must be a 3 x 3 array");
  r.U = scene::matrix_at(u, 0);
  r.half = vec3_field(reg.attr("half"), "half");
  if (with_rho) r.rho = glue::py_float(reg.attr("rho"));
  return r;
}

nb::object region_py(const tv::KeepRegion& r) {
  std::vector<double> c(r.c.data(), r.c.data() + 3), h(r.half.data(), r.half.data() + 3);
  // Arguments are passed by position and must follow the field order given in bind_regions: kind,
  // c, U, half, rho.
  return g_region_class(nb::str(r.kind.c_str(), r.kind.size()), glue::vec_to_numpy(std::move(c), {3}),
                        glue::mat3_to_numpy(r.U), glue::vec_to_numpy(std::move(h), {3}), nb::float_(r.rho));
}

void bind_regions(nb::module_& m) {
  // A plain record with the five fields in order; arrays are never compared by value.
  nb::object dc = nb::module_::import_("dataclasses");
  nb::list fields;
  for (const char* f : {"kind", "c", "U", "half", "rho"}) fields.append(nb::str(f));
  // With eq off, two regions are equal only if they are the same object, and they stay hashable.
  // The generated comparison would ask for the truth value of whole arrays, which numpy refuses.
  g_region_class = dc.attr("make_dataclass")("KeepRegion", fields, "eq"_a = false);
  // Pickle finds a class by module and name, so the class must carry this module's name and also
  // be an attribute of it.
  g_region_class.attr("__module__") = m.attr("__name__");
  g_region_class.attr("__doc__") =
      "Vung giu quanh vat: kind ('cầu', 'elip', 'hộp'), tam c, cac truc U (hang), nua kich "
      "thuoc half, ban kinh bao rho quanh goc khung.";
  m.attr("KeepRegion") = g_region_class;

  m.def(
      "sphere_region", [](nb::handle rho) { return region_py(tv::sphere_region(glue::py_float(rho))); },
      "rho"_a);
  m.def(
      "auto_roi",
      [](nb::handle X, nb::handle dflt, nb::handle progress) -> nb::object {
        // Settings and points are read into C++ values while the interpreter lock is held; the
        // computation that follows runs without it.
        const tv::Settings s = settings().read();
        const tv::Points3 P = rows3_of(X, "X");
        const Progress pr = glue::progress_fn(progress);
        const std::optional<double> f = glue::nogil([&] { return tv::auto_roi(P, s, pr); });
        // With no result, the caller's default object is returned as given, so it may be None and
        // is not converted to float.
        if (!f) return nb::borrow(dflt);
        return nb::float_(*f);
      },
      "X"_a, "default"_a.none() = 0.3, "progress"_a.none() = print_fn());
  m.def(
      "auto_region",
      [](nb::handle X, nb::handle progress) -> nb::object {
        const tv::Settings s = settings().read();
        const tv::Points3 P = rows3_of(X, "X");
        const Progress pr = glue::progress_fn(progress);
        auto r = glue::nogil([&] { return tv::auto_region(P, s, pr); });
        // None tells the caller that no region could be fitted; no fallback shape is made here.
        if (!r) return nb::none();
        return region_py(*r);
      },
      "X"_a, "progress"_a.none() = print_fn());
  m.def(
      "vis_region",
      [](nb::handle X, nb::handle nobs, nb::handle ang, nb::handle progress) -> nb::object {
        tv::Settings s = settings().read();
        const tv::Points3 P = rows3_of(X, "X");
        // numpy compares a float32 array with the constant taken to float32.
        nb::object a32 = glue::asarray(ang);
        // The angles are widened to double below, so the threshold has to carry the same rounding.
        // A float32 angle of 0.1 widens to about 0.1000000015; against a double 0.1 it would look
        // larger, while against the narrowed threshold it is equal.
        if (nb::cast<std::string>(a32.attr("dtype").attr("name")) == "float32")
          s.VIS_MIN_ANGLE = (double)(float)s.VIS_MIN_ANGLE;
        const std::vector<double> nv = glue::doubles(nobs), av = glue::doubles(a32);
        const Progress pr = glue::progress_fn(progress);
        auto r = glue::nogil([&] {
          // The spans only refer to nv and av, which stay alive in this scope until the call
          // returns.
          return tv::vis_region(P, std::span<const double>(nv), std::span<const double>(av), s, pr);
        });
        if (!r) return nb::none();
        return region_py(*r);
      },
      "X"_a, "nobs"_a, "ang"_a, "progress"_a.none() = print_fn());
  m.def(
      "in_region",
      [](nb::handle P, nb::handle reg) {
        const tv::KeepRegion r = region_of(reg, false);
        const tv::Points3 Q = rows3_of(P, "P");
        std::vector<std::uint8_t> in = glue::nogil([&] { return tv::in_region(Q, r); });
        const size_t n = in.size();
        // The bytes are reinterpreted as bool without a copy, which requires each of them to be 0
        // or 1.
        return glue::vec_to_numpy(std::move(in), {n}).attr("view")("bool");
      },
      "P"_a, "reg"_a);
  m.def(
      "roi_text",
      [](nb::handle reg) {
        // Only kind and half are filled, so an object with just those two attributes is enough;
        // roi_text must not come to depend on the other fields without reading them here.
        tv::KeepRegion r;
        r.kind = nb::cast<std::string>(nb::str(reg.attr("kind")));
        r.half = vec3_field(reg.attr("half"), "half");
        return tv::roi_text(r);
      },
      "reg"_a);
}

}  // namespace velmora::tolvane_py
