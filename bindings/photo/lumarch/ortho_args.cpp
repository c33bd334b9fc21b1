// The orthophoto run's inputs: its arguments, the reconstruction record, the occluders'
// depth grids and the constants of every module its engine runs.
#include <nanobind/stl/string.h>

#include "core/gpu_settings.hpp"
#include "glue/convert/mat.hpp"
#include "glue/convert/numpy.hpp"
#include "glue/host.hpp"
#include "photo/brasken/brasken_meta.hpp"
#include "photo/cressin/settings_table.hpp"
#include "photo/lumarch/ortho_convert.hpp"
#include "photo/radiometry/settings_table.hpp"
#include "photo/reliability_settings.hpp"
#include "photo/seams/settings_table.hpp"

namespace velmora::lumarch_py {

// Turns the Python record into plain C++ data while the lock is held, so the driver can read it
// after the lock is released. A missing attribute raises here, before the run starts.
lm::OrthoRecord ortho_record(nb::handle fennik) {
  auto field = [&](const char* name) { return nb::getattr(fennik, name); };
  lm::OrthoRecord rec;
  rec.cams = glue::cameras_from_record(fennik);
  rec.X = points3(field("X"));
  {
    std::vector<double> o = doubles(field("origin"));
    // Only the first two values are used; further ones are ignored.
    if (o.size() < 2) throw ValueError("the record's origin needs two values");
    rec.e0 = o[0];
    rec.n0 = o[1];
  }
  rec.epsg = py_int(field("epsg"));
  nb::object os = nb::module_::import_("os");
  nb::object basename = os.attr("path").attr("basename"), fspath = os.attr("fspath");
  // Path and base name are appended together, so one index serves both lists.
  for (nb::handle p : field("paths")) {
    rec.paths.push_back(fs_path(p));
    rec.names.push_back(str_text(basename(fspath(p))));
  }
  if (rec.X.rows() == 0) throw ValueError("the record has no 3D points");
  nb::object k = field("k");
  if (!k.is_none()) rec.k = std::array<double, 2>{py_float(k[0]), py_float(k[1])};
  // The sizes the record holds (read from the files and kept on it when it has none).
  rec.wh = record_sizes(fennik);
  return rec;
}

// Works in two passes: the first checks every entry, the second builds the map. A bad entry
// therefore throws before any grid has been converted.
std::shared_ptr<lm::OccluderMap> occluders_of(nb::handle d) {
  nb::dict occ = nb::borrow<nb::dict>(d);
  // Every depth grid the renderer may read: a 2-D float32 grid and a positive scale.
  for (auto [k, v] : occ) {
    nb::list pair = as_list(v);
    if (nb::len(pair) != 2) throw ValueError("occluders: each entry is (depth grid, scale)");
    if (!glue::is_grid(glue::asarray(pair[0]), "float32"))
      throw ValueError("occluders: the depth grid of photograph " + str_text(k) +
                       " must be a 2-D float32 array");
    // Written as a negated `>` so that NaN is refused too; `<= 0` would let it through.
    if (!(py_float(pair[1]) > 0))
      throw ValueError("occluders: the scale of photograph " + str_text(k) + " must be > 0");
  }
  auto map = std::make_shared<lm::OccluderMap>();
  // Keys pass through `py_int`, so 3 and "3" land on the same entry and the later one wins.
  for (auto [k, v] : occ) {
    nb::list pair = as_list(v);
    lm::Occluder o;
    o.D = glue::owned_mat(pair[0], "float32");
    o.so = py_float(pair[1]);
    (*map)[(int)py_int(k)] = o;
  }
  return map;
}

// Collects one set of constants by value for the whole run. The lumarch settings are checked as
// soon as they are read, ahead of the other modules' tables.
lm::OrthoSettings ortho_settings() {
  lm::OrthoSettings S;
  S.lumarch = settings();
  S.lumarch.Check();
  using B = brasken::Settings;
  // brasken's seam constants by the interpreter's int().
  for (const auto& [name, member] : {std::pair{"SEAM_BUDGET_BYTES", &B::SEAM_BUDGET_BYTES},
                                     std::pair{"SEAM_IMG_PX", &B::SEAM_IMG_PX},
                                     std::pair{"SEAM_MAX_GRID", &B::SEAM_MAX_GRID}})
    S.brasken.*member = py_int(nb::getattr(module_attr("g"), name));
  S.radiometry = velmora::radiometry_py::settings_from_py();
  S.seams = velmora::seams_py::settings_from_py();
  // The coverage grid and the crops are cressin's: its constants as the host holds them.
  S.cressin = velmora::cressin_py::settings_from_py();
  {
    // Only these two fields are copied. Assigning the whole struct would overwrite the three seam
    // constants read above.
    const brasken::Settings meta = velmora::brasken_py::feature_settings();
    S.brasken.FEATURE_SIDE = meta.FEATURE_SIDE;
    S.brasken.POS_SIGMA_DEFAULT = meta.POS_SIGMA_DEFAULT;
  }
  S.reliability = velmora::reliability_py::settings_from_py();
  S.footprint = footprint_switches();
  S.adaptive = adaptive_state(false);
  // The fuller state is requested only when the first reading shows both switches on; otherwise
  // the first one stands.
  if (S.adaptive.on && S.adaptive.lowtex) S.adaptive = adaptive_state(true);
  S.gpu = velmora::gpu_py::settings_given();
  S.cpu_count = glue::cpu_count();
  return S;
}

// Arguments are converted in order and the first bad one throws. `ck_on` is a second result: it
// says whether the checkpoint is active, apart from whether one was passed.
lm::OrthoInput ortho_input(const OrthoArgs& a, nb::handle fennik, bool& ck_on) {
  lm::OrthoInput in;
  in.out_path = fs_path(a.out_path);
  in.out_text = str_text(a.out_path);
  in.res = py_float(a.res);
  lm::check_res(in.res);
  in.dense = glue::py_truth(a.dense);
  // None and any other falsy value both mean "not given", so the host can pass either to switch an
  // output or input off.
  auto path_opt = [](nb::handle p) -> std::optional<std::string> {
    if (p.is_none() || !glue::py_truth(p)) return std::nullopt;
    return fs_path(p);
  };
  in.dsm_path = path_opt(a.dsm_path);
  in.crop = py_int(a.crop);
  in.seam = glue::py_truth(a.seam);
  in.rim = str_text(a.rim);
  in.rel_path = path_opt(a.rel_path);
  if (in.rel_path) in.rel_path_text = str_text(a.rel_path);
  in.dsm_in = path_opt(a.dsm_in);
  if (!a.dsm_override.is_none()) in.dsm_override = dsm_of(a.dsm_override, "dsm_override");
  // The hooks are captured as owning objects, so the callables live as long as the input does. The
  // driver calls them with the lock released, hence the acquire inside each one.
  nb::object overlay = nb::borrow(a.dsm_overlay), done_hook = nb::borrow(a.dsm_done);
  if (!overlay.is_none())
    in.dsm_overlay = [overlay](const lm::Dsm& d) {
      nb::gil_scoped_acquire gil;
      return dsm_of(overlay(dsm_py(d)), "dsm_overlay");
    };
  if (!done_hook.is_none())
    in.dsm_done = [done_hook](const lm::Dsm& d, double share) {
      nb::gil_scoped_acquire gil;
      done_hook(dsm_py(d), nb::float_(share));
    };
  if (!a.occluders.is_none()) in.occl = occluders_of(a.occluders);
  in.seam_geojson = path_opt(a.seam_geojson);
  if (in.seam_geojson) in.seam_geojson_text = str_text(a.seam_geojson);
  in.seam_edit = path_opt(a.seam_edit);
  // A ready surface is converted only when the engine would use it with these options. Otherwise
  // it is ignored unread, even if its form is wrong.
  if (!a.dsm_ready.is_none() &&
      lm::takes_ready_surface(in.dense, in.dsm_override.has_value(), in.dsm_in.has_value())) {
    nb::list two = as_list(a.dsm_ready);
    if (nb::len(two) != 2)
      throw ValueError(nb::len(two) > 2 ? "too many values to unpack (expected 2)"
                                        : "not enough values to unpack (expected 2)");
    in.dsm_ready = lm::ReadySurface{dsm_of(two[0], "dsm_ready"), py_float(two[1])};
  }
  // An object without an `active` attribute counts as inactive.
  ck_on = !a.ck.is_none() && glue::py_truth(nb::getattr(a.ck, "active", nb::bool_(false)));
  if (!a.ck_key.is_none() && glue::py_truth(a.ck_key)) {
    in.ck_key = str_text(a.ck_key);
    in.ck_key_value = glue::fp_of(a.ck_key);
  }
  in.fill_dem = !a.fill_dem.is_none();
  if (in.fill_dem) {
    in.dem = dem_source(a.fill_dem);
    // A failure to build the frame is stored as text in `dem.error` and the run goes on. Errors
    // outside Exception, such as KeyboardInterrupt, are thrown on so that a stop still stops.
    if (in.dem.given()) {
      try {
        in.dem_frame = dem_frame(fennik);
      } catch (nb::python_error& err) {
        if (!err.matches(PyExc_Exception)) throw;
        in.dem.error = str_text(err.value());
      }
    }
  }
  return in;
}

}  // namespace velmora::lumarch_py
