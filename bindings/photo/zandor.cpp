// velmora.photo.zandor: the profile of a finished drone reconstruction and its report lines.
#include <nanobind/nanobind.h>

#include "glue/convert/arrays.hpp"
#include "glue/convert/sequence.hpp"
#include "glue/glue.hpp"
#include "photo/zandor/notes.hpp"
#include "photo/zandor/profile.hpp"
#include "photo/zandor/settings.hpp"

namespace nb = nanobind;
using namespace nb::literals;
namespace glue = velmora::glue;
namespace zd = velmora::zandor;
using velmora::ValueError;

namespace {

// Measures a reconstruction and turns the measurements into report lines, in two separate steps.
// scene_profile gathers points, cameras, focal values and image sizes from the record, borrows
// surface constants from another Python module, and returns a dictionary. notes takes such a
// dictionary, possibly edited by the host, and writes the lines. Values that could not be measured
// are missing keys in that dictionary, and notes tests for them before reading. The limits come
// from the module at call time: ZR_M through the settings table and the tuned range through the
// stored module handle.
glue::Settings<zd::Settings>& table() {
  static glue::Settings<zd::Settings> t{
      {"ZR_M", &zd::Settings::ZR_M},
  };
  return t;
}

// Filled once when the module is set up, so that notes can find TUNED later. A handle owns no
// reference, so this relies on the module object staying alive.
nb::handle& module_ref() {
  static nb::handle m;
  return m;
}

nb::object np() { return nb::module_::import_("numpy"); }

// A result of -1.0 is ambiguous, being both a valid number and the failure mark; the pending error
// settles it.
double to_float(nb::handle x) {
  const double d = PyFloat_AsDouble(x.ptr());
  if (d == -1.0 && PyErr_Occurred()) throw nb::python_error();
  return d;
}

// Converts through Python's own int(), which drops the fraction, 5472.9 giving 5472, and raises
// for NaN or infinity. The temporary float is released before the result is tested, so a failure
// does not leak it.
nb::object py_int(double v) {
  PyObject* f = PyFloat_FromDouble(v);
  if (!f) throw nb::python_error();
  PyObject* i = PyNumber_Long(f);
  Py_DECREF(f);
  if (!i) throw nb::python_error();
  return nb::steal(i);
}

// The first three columns of an (m, 3) array-like, float64, numpy's indexing errors kept.
zd::Points rows3(nb::handle a) {
  nb::object arr = np().attr("asarray")(a, "dtype"_a = "float64");
  // This is a[:, 0:3]. A one-dimensional input raises numpy's IndexError and a fourth column is
  // dropped, but too few columns pass the slice without complaint.
  nb::object cols = arr.attr("__getitem__")(
      nb::make_tuple(nb::slice(nb::none(), nb::none(), nb::none()), nb::slice(0, 3, 1)));
  nb::object c = glue::contiguous(cols, "float64");
  const size_t n = nb::len(c);
  const std::vector<double> v = glue::doubles(c);
  // Catches the narrow case the slice lets through: 5 rows of 2 columns give 10 values instead of
  // 15.
  if (v.size() != n * 3) throw ValueError("expected rows of three coordinates");
  zd::Points P((Eigen::Index)n, 3);
  // A straight copy of row-major values, right only as long as Points also stores its rows one
  // after another.
  for (size_t i = 0; i < n * 3; ++i) P.data()[i] = v[i];
  return P;
}

// A pair unpacked as the interpreter does.
std::pair<double, double> pair_of(nb::handle seq) {
  auto [a, b] = glue::unpack_pair(seq);
  return {to_float(a), to_float(b)};
}

std::string py_text(nb::handle x) { return nb::cast<std::string>(nb::str(x)); }

// These ranges are published as a plain dictionary outside the settings table, so a host can
// replace single entries; notes reads gsd_cm back from it.
nb::object tuned_default(const zd::Settings& s) {
  nb::dict d;
  d["gsd_cm"] = nb::make_tuple(s.TUNED_GSD_CM[0], s.TUNED_GSD_CM[1]);
  d["agl_m"] = nb::make_tuple(s.TUNED_AGL_M[0], s.TUNED_AGL_M[1]);
  d["relief_m"] = nb::make_tuple(s.TUNED_RELIEF_M[0], s.TUNED_RELIEF_M[1]);
  return d;
}

nb::dict profile_dict(const zd::Profile& p) {
  nb::dict d;
  d["n_images"] = nb::int_(p.n_images);
  // Whole numbers here make notes print 5472 rather than 5472.0, since it takes the text of these
  // values as they stand.
  d["image_px"] = nb::make_tuple(py_int(p.image_px[0]), py_int(p.image_px[1]));
  d["gsd_m"] = nb::float_(p.gsd_m);
  d["agl_m"] = nb::float_(p.agl_m);
  d["footprint_m"] = nb::make_tuple(nb::float_(p.footprint_m[0]), nb::float_(p.footprint_m[1]));
  d["zg_m"] = nb::float_(p.zg_m);
  // The four spacing keys appear together or not at all, so the presence of overlap also speaks
  // for the other three.
  if (p.spacing) {
    d["baseline_m"] = nb::float_(p.spacing->baseline_m);
    d["baseline3_m"] = nb::float_(p.spacing->baseline3_m);
    d["b_over_h"] = nb::float_(p.spacing->b_over_h);
    d["overlap"] = nb::float_(p.spacing->overlap);
  }
  d["relief_m"] = nb::float_(p.relief_m);
  // Both deviation values have to exist for either key to be written.
  if (p.dev_p99_m && p.frac_outside_zr) {
    d["dev_p99_m"] = nb::float_(*p.dev_p99_m);
    d["frac_outside_zr"] = nb::float_(*p.frac_outside_zr);
  }
  d["area_ha"] = nb::float_(p.area_ha);
  return d;
}

}  // namespace

VELMORA_MODULE(zandor, m) {
  glue::init_module(m);
  m.attr("__doc__") =
      "Scene profile of a drone reconstruction (image size, ground resolution, flight height,\n"
      "footprint, camera spacing, overlap, relief, deviation from a coarse surface, area) and\n"
      "the report lines that warn where it leaves the tuned ranges.\n";
  module_ref() = m;
  const zd::Settings defaults{};
  m.attr("TUNED") = tuned_default(defaults);
  table().define(m, defaults);

  m.def(
      "scene_profile",
      [](nb::handle fennik, nb::handle zr_m) {
        const zd::Settings s = table().read();
        // An explicit zr_m wins for this call only, and 0 counts as given because just None falls
        // back to the setting.
        const double zr = zr_m.is_none() ? s.ZR_M : to_float(zr_m);
        const zd::Points X = rows3(fennik.attr("X"));
        const zd::Points C = rows3(fennik.attr("C"));
        const std::vector<double> f =
            glue::doubles(np().attr("asarray")(fennik.attr("f"), "dtype"_a = "float64"));
        // The sizes memo lives on the record; lumarch keeps it.
        nb::object lumarch = nb::module_::import_("velmora.photo.lumarch");
        const std::vector<double> flat = glue::doubles(lumarch.attr("image_sizes")(fennik));
        const size_t n = (size_t)C.rows();
        // Camera centres set the count: 3 rows in C need at least 6 values, laid out as width,
        // height pairs.
        if (flat.size() < n * 2) throw ValueError("the record's image sizes do not cover its cameras");
        std::vector<std::array<double, 2>> wh(n);
        for (size_t i = 0; i < n; ++i) wh[i] = {flat[2 * i], flat[2 * i + 1]};
        zd::DsmArgs a;
        // These are read from the other module at each call, so a host's assignment there takes
        // effect in the next profile.
        a.res = to_float(lumarch.attr("DSM_RES"));
        a.support_m = to_float(lumarch.attr("SUPPORT_M"));
        a.outlier_m = to_float(lumarch.attr("OUTLIER_M"));
        const zd::Profile p =
            glue::nogil([&] { return zd::scene_profile(X, C, f, wh, zr, a); });
        return profile_dict(p);
      },
      "fennik"_a, "zr_m"_a.none() = nb::none());

  m.def(
      "notes",
      [](nb::handle p) {
        zd::NotesInput in;
        // Count and image size are kept as text, so the lines show them exactly as the
        // dictionary's values print.
        in.n_images = py_text(p["n_images"]);
        nb::object px = p["image_px"];
        in.width = py_text(px[0]);
        in.height = py_text(px[1]);
        in.gsd_m = to_float(p["gsd_m"]);
        in.agl_m = to_float(p["agl_m"]);
        nb::object fp = p["footprint_m"];
        in.foot_w = to_float(fp[0]);
        in.foot_h = to_float(fp[1]);
        if (PySequence_Contains(p.ptr(), nb::str("overlap").ptr()) == 1)
          in.overlap = to_float(p["overlap"]);
        in.relief_m = to_float(p["relief_m"]);
        in.area_ha = to_float(p["area_ha"]);
        // A key holding None is treated like a missing key.
        nb::object fo = nb::borrow(PyMapping_HasKeyString(p.ptr(), "frac_outside_zr") == 1
                                       ? nb::object(p["frac_outside_zr"])
                                       : nb::none());
        if (!fo.is_none()) in.frac_outside_zr = to_float(fo);
        // The deviation is read only when more than 1 percent lies outside: a share of 0.02 reads
        // it, while 0.01 or 0.005 leaves it unset even if the key exists.
        if (PyMapping_HasKeyString(p.ptr(), "dev_p99_m") == 1 && in.frac_outside_zr &&
            *in.frac_outside_zr > 0.01)
          in.dev_p99_m = to_float(p["dev_p99_m"]);
        // Looked up on the module at each call, so an edited range applies at once; it has to
        // unpack into exactly two numbers.
        const auto [lo, hi] = pair_of(module_ref().attr("TUNED")["gsd_cm"]);
        const double zr = table().read().ZR_M;
        nb::list out;
        for (const std::string& line : zd::notes(in, lo, hi, zr)) out.append(nb::str(line.c_str()));
        return out;
      },
      "p"_a);
}
