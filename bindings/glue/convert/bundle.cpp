/*
 * Python dicts are read into fennik's structs for control points, heights and adjustment parts,
 * and its results are written back as dicts of numpy arrays and plain values. A key read by
 * subscript has to be present, while one read through `get` may be missing. Arrays go through the
 * shared array converters, which settle dtype and layout before a struct is filled.
 */
#include "glue/convert/bundle.hpp"

#include <nanobind/stl/vector.h>

#include <cstdint>
#include <utility>
#include <vector>

#include "base/errors.hpp"
#include "glue/convert/arrays.hpp"
#include "glue/convert/control.hpp"
#include "glue/convert/records.hpp"
#include "glue/convert/features.hpp"
#include "glue/glue.hpp"
#include "glue/npy.hpp"

namespace velmora::glue {
namespace {

// A missing key and None are treated alike: `into` keeps the default its struct gave it.
void take(nb::handle d, const char* key, double& into) {
  nb::object v = d.attr("get")(key, nb::none());
  if (!v.is_none()) into = np_float64(v);
}

}  // namespace

// numpy turns None into NaN here, so `take` tests for None before calling.
double np_float64(nb::handle v) {
  return nb::cast<double>(nb::module_::import_("numpy").attr("float64")(v));
}

// Only the total count is checked: six values in any shape make two points, seven raise. The
// result is a copy, since `v` ends with the call.
fennik::Points3 points3_from_py(nb::handle a) {
  const std::vector<double> v = doubles(a);
  if (v.size() % 3) throw ValueError("points must be rows of three coordinates");
  return Eigen::Map<const fennik::Points3>(v.data(), (Eigen::Index)(v.size() / 3), 3);
}

fennik::ControlConstraints control_constraints_from_py(nb::handle d) {
  fennik::ControlConstraints c;
  c.X = points3_from_py(d["X"]);
  // Each observation needs at least four entries, with whole numbers first and last and floats
  // between.
  for (nb::handle o : d["obs"]) {
    nb::object i = o[0], u = o[1], v = o[2], g = o[3];
    c.obs.push_back(
        {(int)py_index(nb::int_(i)), py_float(u), py_float(v), (int)py_index(nb::int_(g))});
  }
  for (auto [key, into] :
       {std::pair{"sxy", &c.sxy}, {"sz", &c.sz}, {"smark", &c.smark}, {"sdz", &c.sdz}})
    take(d, key, *into);
  return c;
}

fennik::HeightControl height_control_from_py(nb::handle d) {
  fennik::HeightControl h;
  const std::vector<std::int64_t> idx = int64s(d["idx"]);
  h.idx.assign(idx.begin(), idx.end());
  h.z = doubles(d["z"]);
  take(d, "sig", h.sig);
  take(d, "sdz", h.sdz);
  return h;
}

// The arrays are copies, so the dict stays valid after `s` is gone.
nb::dict control_fit_to_py(const fennik::ControlFitSummary& s) {
  nb::dict g;
  nb::list obs;
  for (const auto& o : s.obs) obs.append(nb::make_tuple(o.first, o.second));
  g["X"] = rows_array(s.X);
  g["err_mark"] = flat_array(s.err_mark);
  g["obs"] = obs;
  g["shift"] = flat_array(s.shift);
  g["dz"] = s.dz;
  return g;
}

nb::dict height_summary_to_py(const fennik::HeightControlSummary& s) {
  nb::dict h;
  h["dz"] = s.dz;
  h["n"] = s.n;
  h["median"] = s.median;
  h["nmad"] = s.nmad;
  h["rmse"] = s.rmse;
  return h;
}

fennik::ControlInput control_input_from_py(nb::handle d) {
  nb::object pts = d["drimbles"], marks = d["marks"];
  // Three cases: a missing key means "auto", an explicit None becomes nullopt, and anything else
  // is taken as text.
  nb::object crs = d.attr("get")("crs", "auto");
  fennik::ControlInput c;
  c.points = control_points_from_py(pts);
  c.marks = control_marks_from_py(marks);
  c.crs = crs.is_none() ? std::nullopt : std::optional<std::string>(str_text(crs));
  return c;
}

fennik::HeightSource height_source_from_py(nb::handle d) {
  nb::object get = d.attr("get");
  nb::object path = get("path"), crs = get("crs"), sigma = get("sigma"), hold = get("hold");
  fennik::HeightSource src;
  if (!sigma.is_none()) src.sigma = nb::cast<double>(nb::float_(sigma));
  if (!hold.is_none()) src.hold = nb::cast<double>(nb::float_(hold));
  // Both texts are Python's str() of the object, so None reads "None" here, while `src.crs` is set
  // only for a real value.
  src.path_text = str_text(nb::str(path));
  src.crs_text = str_text(nb::str(crs));
  src.path = path.is_none() ? std::string("None") : fs_path(path);
  if (!crs.is_none()) src.crs = str_text(crs);
  return src;
}

std::map<std::string, fennik::BaPart> ba_parts_from_py(nb::handle extra) {
  using K = fennik::BaPartKind;
  std::map<std::string, fennik::BaPart> parts;
  for (auto [name, v] : nb::borrow<nb::dict>(extra)) {
    if (v.is_none()) continue;
    const std::string n = nb::cast<std::string>(name);
    const K kind = fennik::ba_part_kind(n);
    // The entry is made before the kind is looked at, so every name with a value appears in the
    // result.
    fennik::BaPart& p = parts[n];
    if (kind == K::Int) p.i = nb::cast<long long>(nb::int_(v));
    if (kind == K::Float) p.f = nb::cast<double>(nb::float_(v));
    if (kind == K::Doubles) p.doubles = doubles(v);
    // Strict conversion: [1.5] raises TypeError instead of being cut to 1, while an empty list
    // gives no values.
    if (kind == K::Ints)
      for (std::int64_t x : int64s(v, true)) p.ints.push_back(x);
    if (kind == K::Rows) p.rows = rows_of<3>(v);
  }
  return parts;
}

nb::dict ba_checkpoint_to_py(const fennik::BaCheckpoint& c, NpzArchive&& raw) {
  // The raw arrays go in first, so the decoded entries below replace any of the same name.
  nb::dict out = npz_to_dict(std::move(raw));
  out["tracks"] = tracks_to_py(c.tracks);
  out["phase"] = nb::int_(c.phase);
  out["sf"] = nb::float_(c.sf);
  out["k"] = nb::tuple(nb::cast(c.k));
  // The state is held as JSON text and handed over as the parsed Python object.
  out["rng"] = nb::module_::import_("json").attr("loads")(nb::str(c.rng.c_str(), c.rng.size()));
  return out;
}

}  // namespace velmora::glue
