// velmora.geodata.fenwor (stand-in): height-control points from a LiDAR cloud or a DEM and the
// check of a solved model against them.
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>

#include "base/pyjson.hpp"
#include "geodata/fenwor/fenwor.hpp"
#include "glue/convert/records.hpp"
#include "glue/glue.hpp"
#include "glue/laz.hpp"

namespace nb = nanobind;
using namespace nb::literals;
namespace fw = velmora::fenwor;

namespace {
// Flattens the points to x, y, z triples. The reshape takes any array whose size is a multiple of
// 3: six numbers in a flat list become two points, while seven make numpy raise. The result is a
// copy, so it can be read after the lock is released.
std::vector<double> rows3(nb::handle a) {
  nb::object np = nb::module_::import_("numpy");
  nb::object arr = np.attr("ascontiguousarray")(a, "dtype"_a = "float64").attr("reshape")(-1, 3);
  auto v = nb::cast<nb::ndarray<const double, nb::c_contig>>(arr);
  return std::vector<double>(v.data(), v.data() + v.size());
}
// Goes through JSON text so that nested values become plain Python dicts, lists and numbers, with
// the keys in their stored order. The length is passed explicitly, so the string is not measured
// up to a terminator.
nb::object json_obj(const nlohmann::ordered_json& j) {
  std::string s = velmora::py_json_dumps(j);
  return nb::module_::import_("json").attr("loads")(nb::str(s.c_str(), s.size()));
}
nb::dict selection_dict(const fw::Selection& s) {
  nb::dict d;
  d["use"] = nb::cast(s.use);
  d["z_use"] = nb::cast(s.z_use);
  d["hold"] = nb::cast(s.hold);
  d["z_hold"] = nb::cast(s.z_hold);
  d["n_stable"] = s.n_stable;
  d["n_in"] = s.n_in;
  d["before"] = json_obj(s.before);
  return d;
}
// Reads the first two items only, so an origin with a height as third item is accepted. Going
// through float takes ints and numpy scalars as well.
std::array<double, 2> origin2(nb::handle origin) {
  return {nb::cast<double>(nb::float_(origin[nb::int_(0)])),
          nb::cast<double>(nb::float_(origin[nb::int_(1)]))};
}
}  // namespace

VELMORA_MODULE(fenwor, m) {
  velmora::glue::init_module(m);
  // A copy of the engine's default, published for reading; the functions below do not read the
  // attribute back, so assigning to it does not alter their results.
  m.attr("DEM_SIGMA") = fw::Settings{}.DEM_SIGMA;
  m.def(
      "is_dem", [](nb::handle path) { return fw::is_dem(velmora::glue::fs_path(path)); }, "path"_a);
  m.def(
      "select",
      [](nb::handle path, nb::handle crs, long long epsg, nb::handle origin, nb::handle pts,
         double datum, double hold, nb::handle progress, nb::handle cancel) {
        // Each Python argument is converted before the engine call, because the lambda runs
        // without the lock and must not touch Python handles.
        std::string p = velmora::glue::fs_path(path);
        std::optional<std::string> c;
        // Any object is accepted through its str() text; None leaves c empty, which differs from
        // passing an empty string.
        if (!crs.is_none()) c = nb::cast<std::string>(nb::str(crs));
        std::array<double, 2> o = origin2(origin);
        std::vector<double> X = rows3(pts);
        velmora::Progress pr = velmora::glue::progress_fn(progress);
        velmora::Cancel cn = velmora::glue::cancel_fn(cancel);
        fw::Selection s = velmora::glue::nogil([&] {
          return fw::select(p, c, epsg, o, X, datum, hold, pr, cn, {}, velmora::glue::laz_blocks);
        });
        return selection_dict(s);
      },
      "path"_a, "crs"_a.none(), "epsg"_a, "origin"_a, "pts"_a, "datum"_a, "hold"_a = 0.3,
      "progress"_a.none() = nb::none(), "cancel"_a.none() = nb::none());
  m.def(
      "select_dem",
      [](nb::handle path, long long epsg, nb::handle origin, nb::handle pts, double datum,
         double hold, nb::handle progress, nb::handle cancel) {
        std::string p = velmora::glue::fs_path(path);
        std::array<double, 2> o = origin2(origin);
        std::vector<double> X = rows3(pts);
        velmora::Progress pr = velmora::glue::progress_fn(progress);
        velmora::Cancel cn = velmora::glue::cancel_fn(cancel);
        // The locals are captured by reference, which holds because the call finishes before this
        // function returns.
        fw::Selection s = velmora::glue::nogil(
            [&] { return fw::select_dem(p, epsg, o, X, datum, hold, pr, cn); });
        return selection_dict(s);
      },
      "path"_a, "epsg"_a, "origin"_a, "pts"_a, "datum"_a, "hold"_a = 0.3,
      "progress"_a.none() = nb::none(), "cancel"_a.none() = nb::none());
  m.def(
      "check",
      [](nb::handle pts, nb::handle origin, nb::handle idx, nb::handle z, double dz) {
        std::vector<long long> ix;
        // tolist turns numpy integers into Python ints, so lists and integer arrays are read
        // alike. A single number fails, since its tolist result cannot be iterated.
        for (nb::handle v : nb::module_::import_("numpy").attr("asarray")(idx).attr("tolist")())
          ix.push_back(nb::cast<long long>(v));
        std::vector<double> zz;
        for (nb::handle v : z) zz.push_back(nb::cast<double>(nb::float_(v)));
        // Runs with the interpreter lock held, unlike the two selections, so other Python threads
        // wait until the check is done.
        return json_obj(fw::check(rows3(pts), {0.0, 0.0}, ix, zz, dz));
      },
      "pts"_a, "origin"_a, "idx"_a, "z"_a, "dz"_a);
}
