#pragma once
// Conversions between brasken's Python `Meta` records and the engine's MetaRecord, for
// brasken's binding and for bindings of modules that hand Meta records to the engine.
#include <nanobind/nanobind.h>

#include <string>

#include "glue/glue.hpp"
#include "photo/brasken/meta.hpp"

namespace velmora::brasken_py {
namespace nb = nanobind;

// The file-system form of a path argument (text, bytes or path object).
inline std::string fs_path(nb::handle path) {
  nb::bytes b = nb::borrow<nb::bytes>(nb::module_::import_("os").attr("fsencode")(path));
  std::string s(b.c_str(), b.size());
  // The C library would stop at a NUL and open some other file.
  if (s.find('\0') != std::string::npos) throw nb::value_error("embedded null byte");
  return s;
}

// Lens data of a record: None gives nothing; otherwise nine numbers.
inline std::optional<brasken::Dewarp> dewarp_from_py(nb::handle d) {
  if (d.is_none()) return std::nullopt;
  nb::object seq = nb::module_::import_("builtins").attr("tuple")(d);
  if (nb::len(seq) < 9) throw nb::value_error("dewarp must hold nine values");
  brasken::Dewarp out;
  for (size_t i = 0; i < 9; ++i) out[i] = nb::cast<double>(seq[i]);
  return out;
}

// The fields the camera model and the features read: path, w, h, dewarp.
inline brasken::MetaRecord camera_from_py(nb::handle m) {
  brasken::MetaRecord r;
  r.path = fs_path(m.attr("path"));
  r.w = nb::cast<long long>(m.attr("w"));
  r.h = nb::cast<long long>(m.attr("h"));
  r.dewarp = dewarp_from_py(m.attr("dewarp"));
  return r;
}

// Every field of a record made by read_meta (dist_unknown defaults to false).
inline brasken::MetaRecord meta_from_py(nb::handle m) {
  brasken::MetaRecord r = camera_from_py(m);
  r.path = nb::cast<std::string>(nb::str(m.attr("path")));
  auto f = [&](const char* n) { return nb::cast<double>(m.attr(n)); };
  r.lat = f("lat"), r.lon = f("lon"), r.alt = f("alt"), r.abs_alt = f("abs_alt");
  r.yaw = f("yaw"), r.pitch = f("pitch"), r.roll = f("roll");
  r.calibrated = nb::cast<bool>(nb::bool_(m.attr("calibrated")));
  r.f = f("f"), r.gsd = f("gsd"), r.pos_sigma = f("pos_sigma");
  r.dist_unknown = nb::cast<bool>(nb::bool_(nb::getattr(m, "dist_unknown", nb::bool_(false))));
  return r;
}

// A new instance of `meta_class` (brasken.Meta) with the fields set in record order;
// `path` is the caller's text form of the path.
inline nb::object meta_to_py(const brasken::MetaRecord& r, nb::handle meta_class,
                             nb::handle path_text) {
  nb::object m = meta_class();
  m.attr("path") = path_text;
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
  if (r.dist_unknown) m.attr("dist_unknown") = nb::bool_(true);
  return m;
}

// The brasken constants that the metadata reader and the features read, taken from the
// loaded brasken module at the moment of the call (so a host's assignment of
// brasken.FEATURE_SIDE is obeyed by other modules' bindings too). Needs the interpreter
// lock.
inline brasken::Settings feature_settings() {
  nb::object mod = nb::module_::import_("velmora.photo.brasken");
  brasken::Settings s;
  s.FEATURE_SIDE = glue::settings_int(mod.attr("FEATURE_SIDE"), "FEATURE_SIDE");
  s.POS_SIGMA_DEFAULT = glue::settings_float(mod.attr("POS_SIGMA_DEFAULT"), "POS_SIGMA_DEFAULT");
  return s;
}

}  // namespace velmora::brasken_py
