/*
 * Copies the attributes of Python metadata records into engine structs and back, and converts
 * paths between their text and file-system forms. meta_camera_from_py reads the shared base of
 * path, size and lens data, and the mosaic and full readers add their fields to it. The structs
 * hold copies, so they do not depend on the Python records afterwards.
 */
#include "glue/convert/records.hpp"

#include "base/errors.hpp"
#include "glue/convert/eigen.hpp"
#include "glue/glue.hpp"

namespace velmora::glue {
namespace {

nb::object builtins() { return nb::module_::import_("builtins"); }
// Calls Python's own float(), so numpy scalars and numeric text are accepted and its exceptions
// pass through.
double as_float(nb::handle v) { return nb::cast<double>(builtins().attr("float")(v)); }
}  // namespace

std::string fs_path(nb::handle path) {
  nb::bytes b = nb::borrow<nb::bytes>(nb::module_::import_("os").attr("fsencode")(path));
  // The length is passed along because a string built from the pointer alone would end at the
  // first NUL and hide it from the test below.
  std::string s(b.c_str(), b.size());
  if (s.find('\0') != std::string::npos) throw ValueError("embedded null byte");
  return s;
}

std::string fspath_text(nb::handle path) {
  nb::object p = nb::steal(PyOS_FSPath(path.ptr()));
  if (!p.is_valid()) throw nb::python_error();
  return nb::cast<std::string>(nb::str(p));
}

nb::object fs_decode(const std::string& path) {
  return nb::module_::import_("os").attr("fsdecode")(nb::bytes(path.data(), path.size()));
}

std::optional<brasken::Dewarp> dewarp_from_py(nb::handle d) {
  if (!d.is_valid() || d.is_none()) return std::nullopt;
  // tuple() takes any iterable, a numpy array or a generator included, and runs through it once;
  // the length and the items are then read from that fixed copy.
  nb::object seq = builtins().attr("tuple")(d);
  if (nb::len(seq) == 0) return std::nullopt;
  if (nb::len(seq) < 9) throw ValueError("dewarp must hold nine values");
  brasken::Dewarp out;
  for (size_t i = 0; i < 9; ++i) out[i] = as_float(seq[i]);
  return out;
}

brasken::MetaRecord meta_camera_from_py(nb::handle m) {
  brasken::MetaRecord r;
  r.path = fs_path(m.attr("path"));
  r.w = nb::cast<long long>(m.attr("w"));
  r.h = nb::cast<long long>(m.attr("h"));
  r.dewarp = dewarp_from_py(m.attr("dewarp"));
  return r;
}

brasken::MetaRecord meta_mosaic_from_py(nb::handle m) {
  brasken::MetaRecord r = meta_camera_from_py(m);
  r.gsd = py_float(m.attr("gsd"));
  return r;
}

brasken::MetaRecord meta_from_py(nb::handle m) {
  brasken::MetaRecord r = meta_camera_from_py(m);
  // The base reader has set path to its file-system bytes and refused an embedded NUL; the form
  // str_text gives then replaces it, as in cam_meta_from_py.
  r.path = str_text(m.attr("path"));
  auto f = [&](const char* n) { return as_float(m.attr(n)); };
  r.lat = f("lat"), r.lon = f("lon"), r.alt = f("alt"), r.abs_alt = f("abs_alt");
  r.yaw = f("yaw"), r.pitch = f("pitch"), r.roll = f("roll");
  r.calibrated = py_truth(m.attr("calibrated"));
  r.f = f("f"), r.gsd = f("gsd"), r.pos_sigma = f("pos_sigma");
  r.dist_unknown = py_truth(nb::getattr(m, "dist_unknown", nb::bool_(false)));
  r.lens_corrected = py_truth(nb::getattr(m, "lens_corrected", nb::bool_(false)));
  return r;
}

fennik::CamMeta cam_meta_from_py(nb::handle mm) {
  fennik::CamMeta c;
  c.lat = as_float(mm.attr("lat"));
  c.lon = as_float(mm.attr("lon"));
  c.path = str_text(mm.attr("path"));
  c.w = nb::cast<int>(mm.attr("w"));
  c.h = nb::cast<int>(mm.attr("h"));
  c.dewarp = dewarp_from_py(nb::getattr(mm, "dewarp", nb::none()));
  // With lens data f is not looked up and keeps the struct's initial value, so such a record needs
  // no f attribute.
  if (!c.dewarp) c.f = as_float(mm.attr("f"));
  c.yaw = as_float(mm.attr("yaw"));
  c.pitch = as_float(mm.attr("pitch"));
  c.roll = as_float(nb::getattr(mm, "roll", nb::float_(0.0)));
  c.alt = as_float(mm.attr("alt"));
  c.pos_sigma = as_float(mm.attr("pos_sigma"));
  return c;
}

nb::object meta_to_py(const brasken::MetaRecord& r, nb::handle meta_class, nb::handle path) {
  nb::object m = meta_class();
  m.attr("path") = path;
  m.attr("lat") = nb::float_(r.lat);
  m.attr("lon") = nb::float_(r.lon);
  m.attr("alt") = nb::float_(r.alt);
  m.attr("abs_alt") = nb::float_(r.abs_alt);
  m.attr("yaw") = nb::float_(r.yaw);
  m.attr("pitch") = nb::float_(r.pitch);
  m.attr("roll") = nb::float_(r.roll);
  m.attr("w") = nb::int_(r.w);
  m.attr("h") = nb::int_(r.h);
  m.attr("calibrated") = nb::bool_(r.calibrated);
  m.attr("f") = nb::float_(r.f);
  m.attr("gsd") = nb::float_(r.gsd);
  m.attr("pos_sigma") = nb::float_(r.pos_sigma);
  if (r.dewarp) {
    nb::list l;
    for (double v : *r.dewarp) l.append(nb::float_(v));
    m.attr("dewarp") = nb::tuple(l);
  } else {
    m.attr("dewarp") = nb::none();
  }
  // The two flags are written only when true. meta_from_py reads an absent flag as false, so a
  // record survives the way out and back.
  if (r.dist_unknown) m.attr("dist_unknown") = nb::bool_(true);
  if (r.lens_corrected) m.attr("lens_corrected") = nb::bool_(true);
  return m;
}

std::vector<fennik::CamMeta> cam_metas_from_py(nb::handle metas, std::vector<nb::object>& recs) {
  for (nb::handle m : metas) {
    recs.push_back(nb::borrow(m));
    // The results are dropped: these calls are made for their errors, so a bad latitude in the
    // third record is raised before a bad path in the first. Holding each record in `recs` also
    // lets `metas` be a generator, which can be run through only once.
    py_float(m.attr("lat"));
    py_float(m.attr("lon"));
  }
  std::vector<fennik::CamMeta> out;
  // This runs over the whole of `recs`, so it has to come in empty for the result to match `metas`
  // one to one.
  for (nb::handle m : recs) out.push_back(cam_meta_from_py(m));
  return out;
}

std::vector<fennik::FeatureMeta> feature_metas_from_py(nb::handle cams,
                                                       std::vector<std::string>& paths) {
  std::vector<fennik::FeatureMeta> out;
  for (nb::handle c : cams) {
    brasken::MetaRecord r = meta_camera_from_py(c.attr("meta"));
    out.push_back({r.path, (int)r.w, (int)r.h, r.dewarp});
    // Two paths are kept per camera: its metadata record's, as file-system bytes, in `out`, and
    // the text of the camera's own attribute here. Both vectors grow by one per camera, so equal
    // indices mean the same camera when `paths` starts empty.
    paths.push_back(nb::cast<std::string>(nb::str(c.attr("path"))));
  }
  return out;
}

nb::list metas_to_py(const std::vector<brasken::MetaRecord>& recs, nb::handle meta_class) {
  nb::list out;
  // The path's length goes with its pointer, and its bytes have to be UTF-8 for nb::str to decode
  // them.
  for (const auto& r : recs)
    out.append(meta_to_py(r, meta_class, nb::str(r.path.c_str(), r.path.size())));
  return out;
}

}  // namespace velmora::glue
