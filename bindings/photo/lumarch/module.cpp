// velmora.photo.lumarch: the DSM and orthophoto step of the 3D chain. This file holds
// the module's load (imports, settings, run dictionary, the record class) and the
// conversions the other binding files share.
#include <nanobind/stl/string.h>

#include <thread>

#include "photo/lumarch/common.hpp"
#include "photo/lumarch/images.hpp"

namespace velmora::lumarch_py {

using lm::Settings;

namespace {

// A plain handle owns no reference. It is set once at load, before the binders run, and `module()`
// hands it out afterwards.
nb::handle g_module;

// Pairs each Python name with its member. The same table serves `define` at load and `read` in
// `settings()`, so a new member needs a row here to be published and read back.
glue::Settings<Settings> kSettings = {
    {"TAU", &Settings::TAU},
    {"NEG", &Settings::NEG},
    {"TILE", &Settings::TILE},
    {"TILE_CK_S", &Settings::TILE_CK_S},
    {"TILE_WORKERS", &Settings::TILE_WORKERS},
    {"DSM_RES", &Settings::DSM_RES},
    {"SUPPORT_M", &Settings::SUPPORT_M},
    {"OUTLIER_M", &Settings::OUTLIER_M},
    {"WORKERS", &Settings::WORKERS},
    {"SEAM_FEATHER_M", &Settings::SEAM_FEATHER_M},
    {"COLOR_BALANCE", &Settings::COLOR_BALANCE},
    {"MULTIBAND", &Settings::MULTIBAND},
    {"MB_LEVELS", &Settings::MB_LEVELS},
    {"MB_PAD", &Settings::MB_PAD},
    {"SEAM_TAU", &Settings::SEAM_TAU},
    {"SEAM_HCOST", &Settings::SEAM_HCOST},
    {"SEAM_H0", &Settings::SEAM_H0},
    {"SEAM_H1", &Settings::SEAM_H1},
    {"SEAM_GROUND_M", &Settings::SEAM_GROUND_M},
    {"SEAM_HIGH_FULL", &Settings::SEAM_HIGH_FULL},
    {"SEAM_HIGH_OFF", &Settings::SEAM_HIGH_OFF},
    {"OCCLUDE", &Settings::OCCLUDE},
    {"OCC_TOL", &Settings::OCC_TOL},
    {"OCC_PEN", &Settings::OCC_PEN},
    {"DENSE_ZR", &Settings::DENSE_ZR},
    {"DENSE_DZ", &Settings::DENSE_DZ},
    {"DSM_C2F", &Settings::DSM_C2F},
    {"C2F_AUTO", &Settings::C2F_AUTO},
    {"C2F_RES", &Settings::C2F_RES},
    {"C2F_ZR", &Settings::C2F_ZR},
    {"C2F_DZ", &Settings::C2F_DZ},
    {"DENSE_WIN", &Settings::DENSE_WIN},
    {"USE_GPU", &Settings::USE_GPU},
    {"FAST_SAMPLE", &Settings::FAST_SAMPLE},
    {"SGM", &Settings::SGM},
    {"COST_MODE", &Settings::COST_MODE},
    {"SGM8", &Settings::SGM8},
    {"SGM_WIN", &Settings::SGM_WIN},
    {"SGM_P1", &Settings::SGM_P1},
    {"SGM_P2", &Settings::SGM_P2},
    {"DENSE_TILE", &Settings::DENSE_TILE},
    {"DENSE_HALO", &Settings::DENSE_HALO},
    {"EDGE_FILTER", &Settings::EDGE_FILTER},
    {"BIL_SPACE_M", &Settings::BIL_SPACE_M},
    {"BIL_SIGMA_Z", &Settings::BIL_SIGMA_Z},
    {"CONF_COST", &Settings::CONF_COST},
    {"CONF_RATIO", &Settings::CONF_RATIO},
    {"AMB_RATIO", &Settings::AMB_RATIO},
    {"DSM_FILL", &Settings::DSM_FILL},
    {"FILL_MAX_M", &Settings::FILL_MAX_M},
    {"MIN_CAM_OBS", &Settings::MIN_CAM_OBS},
    {"FILL_DSM", &Settings::FILL_DSM},
    {"FILL_MAX_NADIR", &Settings::FILL_MAX_NADIR},
    {"FILL_MAX_CELLS", &Settings::FILL_MAX_CELLS},
    {"FILL_DEM_DECAY_M", &Settings::FILL_DEM_DECAY_M},
    {"FILL_DEM_MAX_TILT", &Settings::FILL_DEM_MAX_TILT},
    {"FILL_DEM_MIN_COVER", &Settings::FILL_DEM_MIN_COVER},
    {"DSM_POOR_M", &Settings::DSM_POOR_M},
    {"POOR_MED_M", &Settings::POOR_MED_M},
    {"POOR_SIG_M", &Settings::POOR_SIG_M},
    {"FLAT_LOWTEX", &Settings::FLAT_LOWTEX},
    {"LOWTEX_SD", &Settings::LOWTEX_SD},
    {"LOWTEX_MIN_M2", &Settings::LOWTEX_MIN_M2},
    {"LOWTEX_DEV_M", &Settings::LOWTEX_DEV_M},
    {"FLAT_DRY", &Settings::FLAT_DRY},
    {"WATER_BELOW_M", &Settings::WATER_BELOW_M},
    {"SHORE_M", &Settings::SHORE_M},
    {"WATER_V", &Settings::WATER_V},
    {"PIT_M", &Settings::PIT_M},
    {"LOWTEX_SNR", &Settings::LOWTEX_SNR},
    {"SHORE_MIN_PTS", &Settings::SHORE_MIN_PTS},
    {"CHI2_2_95", &Settings::CHI2_2_95},
};

}  // namespace

// Reads the table anew on each call and returns a copy by value, so a run that takes its settings
// once at the start keeps the same values to its end.
lm::Settings settings() { return kSettings.read(); }

nb::handle module() { return g_module; }

// -1.0 is both a valid result and the C API's error marker, so the error flag is consulted only
// for that value. A real -1.0 passes through; a failed conversion throws the pending Python error.
double py_float(nb::handle x) {
  const double d = PyFloat_AsDouble(x.ptr());
  if (d == -1.0 && PyErr_Occurred()) throw nb::python_error();
  return d;
}

// Converts as Python's int() does: 2.9 becomes 2 and the string "7" becomes 7. There are two
// points of failure, the conversion itself and the narrowing to 64 bits, where a larger integer
// raises OverflowError instead of wrapping.
long long py_int(nb::handle x) {
  nb::object l = nb::steal(PyNumber_Long(x.ptr()));
  if (!l.is_valid()) throw nb::python_error();
  const long long v = PyLong_AsLongLong(l.ptr());
  if (v == -1 && PyErr_Occurred()) throw nb::python_error();
  return v;
}

// Builds a new list from any iterable, which gives callers a length and indexing even for a
// generator. A one-shot iterator is used up by this, so the argument must not be read again. The
// call returns a new reference, which `steal` takes over without another increment.
nb::list as_list(nb::handle seq) {
  PyObject* l = PySequence_List(seq.ptr());
  if (!l) throw nb::python_error();
  return nb::steal<nb::list>(l);
}

// Accepts rows wider than three and keeps the first three columns, stepping through the buffer by
// the real width c. With c = 4, coordinate 1 of point 2 is at 2 * 4 + 1 = 9. Zero rows are
// accepted here; `ortho_record` is the caller that refuses an empty set.
lm::Points points3(nb::handle a) {
  nb::object arr = contiguous(a, "float64");
  const size_t nd = nb::cast<size_t>(arr.attr("ndim"));
  if (nd != 2 || nb::cast<size_t>(arr.attr("shape")[1]) < 3)
    throw ValueError("expected an (n, 3) array of points");
  const size_t n = nb::cast<size_t>(arr.attr("shape")[0]),
               c = nb::cast<size_t>(arr.attr("shape")[1]);
  auto v = nb::cast<nb::ndarray<const double, nb::c_contig>>(arr);
  lm::Points P((Eigen::Index)n, 3);
  for (size_t i = 0; i < n; ++i)
    for (size_t j = 0; j < 3; ++j) P((Eigen::Index)i, (Eigen::Index)j) = v.data()[i * c + j];
  return P;
}

// os.fspath takes str, bytes or a path object and raises TypeError for anything else. It may
// return bytes, which are copied with their explicit size so that no text decoding takes place.
std::string fs_path(nb::handle p) {
  nb::object s = nb::module_::import_("os").attr("fspath")(p);
  if (nb::isinstance<nb::bytes>(s)) {
    nb::bytes b = nb::borrow<nb::bytes>(s);
    return std::string(b.c_str(), b.size());
  }
  return str_text((s));
}

// The matrices in `p.dsm` are views of the arrays held in `p.Zc` and `p.Sc`, so they are valid
// only while those arrays live. A caller that keeps the surface longer must clone them, as
// `dsm_of` does.
DsmParts dsm_parts(nb::handle dsm, bool allow_f64) {
  nb::object seq = nb::borrow(dsm);
  nb::list items = as_list(seq);
  const size_t n = nb::len(items);
  // The messages follow Python's own for tuple unpacking: three parts give "not enough values to
  // unpack (expected 5, got 3)".
  if (n != 5)
    throw ValueError(
        n > 5
            ? "too many values to unpack (expected 5)"
            : ("not enough values to unpack (expected 5, got " + std::to_string(n) + ")").c_str());
  DsmParts p;
  p.x0 = items[0];
  p.y1 = items[1];
  p.Z = items[2];
  p.res = items[3];
  p.support = items[4];
  nb::object za = numpy().attr("asarray")(p.Z);
  const std::string dt = str_text((za.attr("dtype")));
  // Heights stay float64 only if the caller allows it and they already are float64. Every other
  // type, including float64 without that permission, is converted to float32.
  p.Zc = contiguous(za, allow_f64 && dt == "float64" ? "float64" : "float32");
  nb::object sa = numpy().attr("asarray")(p.support);
  // Support of another type becomes a 0/1 mask by testing > 0 before the cast. A direct cast to
  // uint8 would turn 0.4 into 0 and wrap the integer 256 to 0, losing supported cells. A uint8
  // grid keeps its values.
  if (str_text((sa.attr("dtype"))) != "uint8") sa = sa.attr("__gt__")(0);
  p.Sc = contiguous(sa, "uint8");
  p.dsm.x0 = py_float((p.x0));
  p.dsm.y1 = py_float((p.y1));
  p.dsm.res = py_float((p.res));
  p.dsm.Z = glue::mat_view(p.Zc);
  p.dsm.support = glue::mat_view(p.Sc);
  return p;
}

// A missing, None or falsy argument gives an empty Progress. The truth test can itself raise in
// Python, which shows as a negative result and must be passed on, not taken for true.
Progress say_fn(nb::handle progress) {
  if (!progress.is_valid() || progress.is_none()) return {};
  const int t = PyObject_IsTrue(progress.ptr());
  if (t < 0) throw nb::python_error();
  if (!t) return {};
  return glue::progress_fn(progress);
}

nb::dict facts_dict(const Facts& f) {
  nb::dict d;
  glue::copy_facts(f, d);
  return d;
}

}  // namespace velmora::lumarch_py

namespace lb = velmora::lumarch_py;
namespace glue = velmora::glue;

VELMORA_MODULE(lumarch, m) {
  namespace nb = nanobind;
  glue::init_module(m);
  lb::g_module = m;
  m.attr("__doc__") =
      "DSM and true orthophoto from an adjusted reconstruction.\n\n"
      "The DSM is interpolated from the sparse 3D points (and refined by a dense height sweep);\n"
      "every orthophoto cell is projected back into the adjusted cameras, the most vertical view\n"
      "is chosen with soft blending in a narrow band at the seams, and the result is written as a\n"
      "GeoTIFF in the reconstruction's UTM system.\n\n"
      "Example:\n"
      "    python -m velmora lumarch fennik.npz -o ortho.tif --res 0.05\n";

  glue::bind_import(m, "argparse", "argparse");
  glue::bind_import(m, "math", "math");
  glue::bind_import(m, "os", "os");
  glue::bind_import(m, "threading", "threading");
  glue::bind_import(m, "time", "time");
  m.attr("OrderedDict") = nb::module_::import_("collections").attr("OrderedDict");
  m.attr("Path") = nb::module_::import_("pathlib").attr("Path");
  glue::bind_import(m, "np", "numpy");
  glue::bind_import(m, "cressin", "velmora.photo.cressin");
  glue::bind_import(m, "quistle", "velmora.core.quistle");
  // `ortho_settings` finds the seam constants through the attribute name `g`, so this name is part
  // of the contract between the two.
  glue::bind_import(m, "g", "velmora.photo.brasken");

  // Settings in table order; the environment is read here, once.
  lb::Settings s;
  // hardware_concurrency may return 0 when the count is unknown, so both worker formulas must
  // accept 0.
  const unsigned procs = std::thread::hardware_concurrency();
  s.TILE_WORKERS = velmora::lumarch::tile_workers(glue::env_int("VELMORA_TILE_WORKERS", 0), procs);
  s.WORKERS = velmora::lumarch::dense_workers(procs);
  s.COLOR_BALANCE = glue::env_switch("VELMORA_COLORBAL", true);
  s.MULTIBAND = glue::env_switch("VELMORA_MULTIBAND", true);
  // The member's own default is the fallback, so an unset variable leaves the value as the
  // Settings type defines it.
  s.SEAM_HCOST = glue::env_float("VELMORA_SEAM_HCOST", s.SEAM_HCOST);
  s.OCCLUDE = glue::env_switch("VELMORA_OCCLUDE", true);
  s.DSM_C2F = glue::env_text("VELMORA_DSM_C2F").value_or("0");
  s.AMB_RATIO = glue::env_float("VELMORA_DSM_AMB", s.AMB_RATIO);
  s.FILL_DSM = glue::env_switch("VELMORA_FILL_DSM", true);
  s.DSM_POOR_M = glue::env_float("VELMORA_DSM_POOR", s.DSM_POOR_M);
  s.FLAT_LOWTEX = glue::env_switch("VELMORA_FLAT_LOWTEX", true);
  s.FLAT_DRY = glue::env_switch("VELMORA_FLAT_DRY", false);
  // Publishing comes after the environment overrides; a member changed on `s` below this line
  // would not reach the module.
  lb::kSettings.define(m, s);

  // The run hooks look this dictionary up by name on the module when they need it, so it must
  // exist under this name before a run starts.
  m.attr("INFO") = nb::dict();
  nb::object fennik = glue::make_record_class(m, "Fennik");
  // A class-level default: a record that sets no `k` of its own reads None, which makes
  // `radial_undistort` return its input and leaves `rec.k` unset in `ortho_record`.
  fennik.attr("k") = nb::none();

  // `bind_ortho` stays last because it captures the replaceable steps as they stand, and the other
  // binders must have defined theirs by then.
  lb::bind_images(m);
  lb::bind_record(m);
  lb::bind_dsm(m);
  lb::bind_extend(m);
  lb::bind_cache(m);
  lb::bind_checkpoint(m);
  lb::bind_dense(m);
  lb::bind_repair(m);
  lb::bind_ortho(m);
}
