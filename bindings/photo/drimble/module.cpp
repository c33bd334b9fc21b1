// velmora.photo.drimble: ground control points. This file holds the module's load, its
// settings, the shared conversions, the archive loader and the command line.
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>

#include "geodata/pelsor/pelsor.hpp"
#include "glue/convert/arrays.hpp"
#include "glue/convert/crs.hpp"
#include "glue/convert/depth.hpp"
#include "glue/convert/eigen.hpp"
#include "glue/convert/sequence.hpp"
#include "glue/host.hpp"
#include "photo/brasken/brasken_meta.hpp"
#include "photo/drimble/archive.hpp"
#include "photo/drimble/convert.hpp"
#include "photo/drimble/settings_table.hpp"
#include "photo/fennik/settings.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace velmora::drimble_py {

namespace {
nb::handle g_module;  // borrowed: the module outlives every call

const char* kDoc =
    "Diem khong che mat dat (DRIMBLE) va diem kiem tra: dua mo hinh 3D ve toa do that + bao cao "
    "sai so (RMSE).\n"
    "\n"
    "Quy trinh:\n"
    "  1. Doc file DRIMBLE (ten, x, y, z, [loai]) va file danh dau anh (anh, ten diem, px, py) - "
    "nguoi dung bam diem tren anh goc.\n"
    "  2. Tam giac hoa tung diem tu pose da bundle (nhieu anh -> 1 diem 3D trong he mo hinh).\n"
    "  3. Uoc luong phep bien doi mo hinh -> toa do that tu cac diem loai DRIMBLE:\n"
    "       * < 3 diem: chi tinh tien (E, N, Z)  - hop voi du lieu RTK chi lech dong deu;\n"
    "       * >= 3 diem: tinh tien + xoay quanh truc dung (yaw) + ty le; do cao dung cung ty le.\n"
    "     Ap dung len camera va diem 3D -> ortho, DSM nam dung toa do (va do cao DSM theo he cao "
    "cua DRIMBLE).\n"
    "  4. Sai so: diem DRIMBLE -> sai so du (residual) sau khop; diem KIEM TRA (khong dung de "
    "khop) -> sai so doc lap that su.\n"
    "\n"
    "Gioi han (noi ro): phep khop o day la rigid/similarity; khi dua DRIMBLE vao giai chum "
    "(prepare_ba) Z cua DRIMBLE duoc quy ve do cao tuong doi\n"
    "cua mo hinh (tru datum_offset) truoc khi ghim. Neu mo hinh bi meo cuc bo\n"
    "(vd dia hinh, du lieu GPS thuong), sai so diem kiem tra se cho thay dieu do.\n"
    "\n"
    "Chay thu:  python -m velmora drimble fennik.npz --drimble drimble.csv --marks marks.csv --crs "
    "auto --report bao_cao\n";

// An owned reference, unlike g_module. It is filled while the module loads, and load_archive()
// calls it to make its result.
nb::object record_class;
}  // namespace

nb::handle module_ref() { return g_module; }

std::string fs_path(nb::handle path) { return brasken_py::fs_path(path); }
// Applies Python's str(), so a number 5 becomes "5" and None becomes "None". Callers for which
// None means "not given" must use opt_text(), which tests for it first.
std::string text(nb::handle s) { return nb::cast<std::string>(nb::str(s)); }
// Follows Python's float(): ints, NumPy scalars and numeric text are accepted, and anything else
// raises the Python error. Code that must refuse text has to test for it before calling this.
double as_double(nb::handle v) { return nb::cast<double>(nb::float_(v)); }

// Reads the module's attributes afresh at each call, so it needs the GIL. The bindings call it
// before they enter glue::nogil() and pass the resulting copy to the engine.
dr::Settings settings() { return drimble_py::settings_from_py(g_module); }

brasken::Settings brasken_settings() { return brasken_py::feature_settings(); }

std::optional<std::string> opt_text(nb::handle s) {
  if (s.is_none()) return std::nullopt;
  return text(s);
}

std::array<double, 2> origin_from_py(nb::handle origin) {
  return {as_double(origin[nb::int_(0)]), as_double(origin[nb::int_(1)])};
}

nb::dict point_to_py(const dr::ControlPoint& p) {
  nb::dict d;
  d["name"] = str_py(p.name);
  d["x"] = nb::float_(p.x);
  d["y"] = nb::float_(p.y);
  d["z"] = nb::float_(p.z);
  d["kind"] = str_py(p.kind);
  return d;
}

nb::tuple mark_to_py(const dr::ControlMark& m) {
  return nb::make_tuple(str_py(m.image), str_py(m.name), nb::float_(m.px), nb::float_(m.py));
}

dr::TargetCrs target_crs() { return glue::pelsor_target_crs(); }

// with_x asks for the 3D points and with_frame for origin and epsg. With with_frame false those
// two attributes are not read here, so a caller that passes false must not rely on them in the
// result.
dr::Record record_from_py(nb::handle rec, bool with_x, bool with_frame) {
  dr::Record r = glue::reconstruction_from_record(rec, with_x);
  if (with_frame) {
    const std::array<double, 2> o = origin_from_py(rec.attr("origin"));
    r.origin = Eigen::Vector2d(o[0], o[1]);
    r.epsg = nb::cast<long long>(nb::int_(rec.attr("epsg")));
  }
  return r;
}

nb::object f64_rows(const dr::Rows3& X) { return glue::rows_array(X); }

void record_to_py(const dr::Record& r, nb::handle rec) { glue::reconstruction_to_record(r, rec); }

// A missing, None or empty dewarp all mean that there is no lens data. The test comes before w and
// h are read, so a meta without lens data does not need them here. The record returned has just w,
// h and dewarp filled in.
std::optional<brasken::MetaRecord> lens_from_py(nb::handle meta) {
  if (meta.is_none()) return std::nullopt;
  nb::object d = nb::getattr(meta, "dewarp", nb::none());
  if (d.is_none() || nb::len(d) == 0) return std::nullopt;
  brasken::MetaRecord r;
  r.w = nb::cast<long long>(nb::int_(meta.attr("w")));
  r.h = nb::cast<long long>(nb::int_(meta.attr("h")));
  r.dewarp = brasken_py::dewarp_from_py(d);
  return r;
}

namespace {
// A reconstruction archive read without the reconstruction-record module: the fields
// the control-point functions read.
nb::object load_archive(nb::handle path) {
  std::string p = fs_path(path);
  // The plausibility box of the reconstruction's own default reach.
  const double far = velmora::fennik::Settings{}.SANE_FAR;
  dr::StoredRecord s = glue::nogil([&] { return dr::load_record(p, far); });
  nb::object rec = record_class();
  nb::list paths;
  for (const auto& c : s.rec.cameras) paths.append(str_py(c.path));
  rec.attr("paths") = paths;
  rec.attr("C") = f64_rows(s.rec.centres());
  std::vector<Eigen::Matrix3d> R, K;
  std::vector<double> f;
  // R, K and f are gathered in one walk over the cameras, in the same order as paths, so index i
  // stands for the same camera in all of them.
  for (const auto& c : s.rec.cameras) {
    R.push_back(c.R);
    K.push_back(c.K);
    f.push_back(c.f);
  }
  rec.attr("R") = glue::mat3_stack_to_numpy(R);
  rec.attr("K") = glue::mat3_stack_to_numpy(K);
  rec.attr("f") = glue::f64_array(std::move(f));
  rec.attr("X") = f64_rows(s.rec.points);
  // k is optional in the archive. None tells the reader that it was absent, which an empty array
  // would not.
  rec.attr("k") = s.k ? glue::f64_array(std::vector<double>(*s.k)) : nb::object(nb::none());
  rec.attr("origin") = glue::f64_array({s.rec.origin.x(), s.rec.origin.y()});
  rec.attr("epsg") = nb::int_(s.rec.epsg);
  return rec;
}

nb::object load_fennik_npz(nb::handle path) {
  nb::object lumarch;
  try {
    lumarch = nb::module_::import_("velmora.photo.lumarch");
  } catch (nb::python_error& e) {
    // Only the module's own absence falls back; an error inside it propagates.
    if (!e.matches(PyExc_ModuleNotFoundError)) throw;
    // ModuleNotFoundError is also raised when lumarch exists but imports something that does not.
    // If it failed on a module foo, name would be "foo" and the error is thrown on; the archive
    // loader is used just when the missing name is lumarch itself.
    nb::object name = nb::getattr(e.value(), "name", nb::none());
    if (name.is_none() || text(name) != "velmora.photo.lumarch") throw;
    return load_archive(path);
  }
  return lumarch.attr("load_fennik")(path);
}
}  // namespace

}  // namespace velmora::drimble_py

namespace dp = velmora::drimble_py;

VELMORA_MODULE(drimble, m) {
  velmora::glue::init_module(m);
  // Set before the functions are bound, because settings() and module_ref() go through this
  // handle.
  dp::g_module = m;
  m.doc() = dp::kDoc;
  // The imported modules are not kept. Loading them here makes a missing library fail the import
  // of this module, not a later call.
  for (const char* lib : {"argparse", "csv", "html", "json", "math", "re", "pathlib"})
    nb::module_::import_(lib);
  velmora::glue::bind_import(m, "np", "numpy");
  velmora::glue::bind_import(m, "g", "velmora.photo.brasken");
  velmora::drimble_py::settings_table().define(m, velmora::drimble::Settings{});
  // The kind words are a set, the extensions and meridians tuples.
  m.attr("CHECK_WORDS") = nb::set(m.attr("CHECK_WORDS"));
  m.attr("IMG_EXT") = nb::tuple(m.attr("IMG_EXT"));
  m.attr("TM3_MERIDIANS") = nb::tuple(m.attr("TM3_MERIDIANS"));
  dp::record_class = velmora::glue::make_record_class(m, "_Fennik");

  dp::bind_tables(m);
  dp::bind_crs(m);
  dp::bind_geometry(m);
  dp::bind_evaluate(m);
  dp::bind_report(m);

  m.def(
      "load_fennik_npz", [](nb::handle path) { return dp::load_fennik_npz(path); }, "path"_a);
  velmora::glue::bind_cli(m, "velmora.photo._drimble_cli");
}
