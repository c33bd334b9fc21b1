// Mark triangulation, the similarity fit and the bundle-adjustment constraints.
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>

#include "photo/drimble/constraints.hpp"
#include "photo/drimble/convert.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace velmora::drimble_py {

namespace {
// Takes anything NumPy can turn into float64 and copies it into a matrix of its own. A flat list
// of three numbers is refused, not read as one row: ndim is tested first, which also keeps
// shape[1] from being read on a 1-D array. The flat copy relies on Rows3 storing its rows one
// after another.
dr::Rows3 rows_of(nb::handle a, const char* what) {
  nb::object arr = numpy().attr("ascontiguousarray")(a, "dtype"_a = "float64");
  size_t nd = nb::cast<size_t>(arr.attr("ndim"));
  nb::tuple shape = nb::borrow<nb::tuple>(arr.attr("shape"));
  if (nd != 2 || nb::cast<size_t>(shape[1]) != 3)
    throw nb::value_error((std::string(what) + " must be an n x 3 array of positions").c_str());
  auto v = nb::cast<nb::ndarray<const double, nb::c_contig>>(arr);
  dr::Rows3 X(long(v.shape(0)), 3);
  std::copy(v.data(), v.data() + v.size(), X.data());
  return X;
}

// A finite-or-not real number, or nothing for anything that is not a number.
std::optional<double> real_or_none(nb::handle v) {
  // as_double() goes through Python's float(), which would parse text such as "12.5", so text and
  // bytes are turned away first. A complex number passes this test but fails in float(), and the
  // catch below turns that into an empty result.
  if (v.is_none() || PyUnicode_Check(v.ptr()) || PyBytes_Check(v.ptr()) || !PyNumber_Check(v.ptr()))
    return std::nullopt;
  try {
    return as_double(v);
  } catch (nb::python_error&) {
    return std::nullopt;
  }
}

// Gives (alt, abs_alt) pairs, with alt first. A meta whose abs_alt is missing or None is skipped,
// while a value that is present but not a number becomes NaN. So two metas, one with abs_alt None
// and one with abs_alt 130 and alt "x", yield the single pair (NaN, 130).
std::vector<std::pair<double, double>> altitudes(nb::handle metas) {
  std::vector<std::pair<double, double>> out;
  const double nan = std::nan("");
  for (nb::handle m : metas) {
    nb::object a = nb::getattr(m, "abs_alt", nb::none());
    if (a.is_none()) continue;
    auto abs_alt = real_or_none(a);
    auto alt = real_or_none(nb::getattr(m, "alt", nb::none()));
    out.push_back({alt.value_or(nan), abs_alt.value_or(nan)});
  }
  return out;
}
}  // namespace

void bind_geometry(nb::module_& m) {
  m.def(
      "_undistort",
      [](nb::handle meta, nb::handle pts) {
        auto lens = lens_from_py(meta);
        nb::object arr = numpy().attr("asarray")(pts, "dtype"_a = "float64").attr("reshape")(-1, 2);
        // The reshape can keep the strides of a sliced input, so contiguity is forced after it;
        // the loop below reads x at 2i and y at 2i + 1 straight from memory.
        arr = numpy().attr("ascontiguousarray")(arr);
        auto v = nb::cast<nb::ndarray<const double, nb::c_contig>>(arr);
        std::vector<std::array<double, 2>> p(v.shape(0));
        for (size_t i = 0; i < p.size(); ++i) p[i] = {v.data()[2 * i], v.data()[2 * i + 1]};
        dr::Rows2 out = dr::undistort(lens ? &*lens : nullptr, p);
        std::vector<double> flat(out.data(), out.data() + out.size());
        return glue::vec_to_numpy(std::move(flat), {p.size(), 2});
      },
      "meta"_a.none(), "pts"_a);

  m.def(
      "triangulate",
      [](nb::handle fennik, nb::handle marks, nb::handle progress) {
        dr::Record rec = record_from_py(fennik, false, false);
        auto ms = marks_from_py(marks);
        brasken::Settings bs = brasken_settings();
        Progress pr = glue::progress_fn(progress);
        auto tri = glue::nogil([&] { return dr::triangulate(rec, ms, bs, pr); });
        nb::dict out;
        for (const auto& t : tri) {
          nb::dict d;
          std::vector<double> X{t.X[0], t.X[1], t.X[2]};
          d["X"] = glue::vec_to_numpy(std::move(X), {3});
          d["n"] = nb::int_(t.n);
          d["rms_px"] = nb::float_(t.rms_px);
          nb::list per;
          for (const auto& [i, e] : t.per) per.append(nb::make_tuple(nb::int_(i), nb::float_(e)));
          d["per"] = per;
          // The dict is keyed by mark name, so if two results carried the same name the later one
          // would replace the earlier.
          out[str_py(t.name)] = d;
        }
        return out;
      },
      "fennik"_a, "marks"_a, "progress"_a.none() = nb::none());

  m.def(
      "fit_transform",
      [](nb::handle src, nb::handle dst) {
        dr::Rows3 a = rows_of(src, "src"), b = rows_of(dst, "dst");
        dr::Fit f = dr::fit_transform(a, b, settings());
        std::vector<double> t{f.t[0], f.t[1], f.t[2]};
        return nb::make_tuple(nb::float_(f.s), nb::float_(f.th),
                              glue::vec_to_numpy(std::move(t), {3}), str_py(f.how));
      },
      "src"_a, "dst"_a);

  m.def(
      "apply_transform",
      [](nb::handle fennik, double s, nb::handle th, nb::handle t) {
        // Python ints and floats skip the test, so an int too large for a double raises its own
        // OverflowError at the conversion below. Other types, NumPy scalars for instance, must
        // convert to a real number or the call ends in this TypeError.
        if (!PyFloat_Check(th.ptr()) && !PyLong_Check(th.ptr()) && !real_or_none(th))
          throw nb::type_error("th must be a real number");
        double ang = as_double(th);
        // Broadcasting lets one number stand for all three axes: 2.0 becomes (2, 2, 2). Two values
        // cannot be broadcast to three, so NumPy raises before the record is read.
        nb::object tv = numpy().attr("broadcast_to")(
            numpy().attr("asarray")(t, "dtype"_a = "float64"), nb::make_tuple(3));
        Eigen::Vector3d tt(as_double(tv[nb::int_(0)]), as_double(tv[nb::int_(1)]),
                           as_double(tv[nb::int_(2)]));
        dr::Record rec = record_from_py(fennik, true, false);
        dr::apply_transform(rec, s, ang, tt);
        record_to_py(rec, fennik);
      },
      "fennik"_a, "s"_a, "th"_a, "t"_a);

  m.def(
      "datum_offset", [](nb::handle metas) { return dr::datum_offset(altitudes(metas)); },
      "metas"_a);

  m.def(
      "prepare_ba",
      [](nb::handle paths, nb::handle metas, nb::handle origin, long long epsg, nb::handle drimbles,
         nb::handle marks, nb::handle crs_spec, nb::handle sxy, nb::handle sz, nb::handle smark,
         nb::handle progress) -> nb::object {
        dr::BaInput in;
        for (nb::handle p : paths) in.paths.push_back(text(p));
        for (nb::handle mt : metas) in.metas.push_back(lens_from_py(mt));
        // metas is walked a second time here, so it has to be a sequence and not a one-pass
        // iterator. Because altitudes() skips entries without abs_alt, alt_abs can be shorter than
        // metas and its indexes need not match the cameras.
        in.alt_abs = altitudes(metas);
        in.origin = origin_from_py(origin);
        in.epsg = epsg;
        in.crs_spec = opt_text(crs_spec);
        in.sxy = as_double(sxy), in.sz = as_double(sz), in.smark = as_double(smark);
        auto pts = points_from_py(drimbles);
        auto ms = marks_from_py(marks);
        dr::Settings s = settings();
        Progress pr = glue::progress_fn(progress);
        dr::TargetCrs tc = target_crs();
        std::optional<dr::Constraints> c;
        try {
          c = glue::nogil([&] { return dr::prepare_ba(in, pts, ms, s, tc, pr); });
        } catch (...) {
          write_local(drimbles, pts);
          throw;
        }
        // Runs before the test for an empty result, so the caller's drimbles are updated even when
        // the function returns None.
        write_local(drimbles, pts);
        if (!c) return nb::none();
        nb::dict d;
        d["X"] = f64_rows(c->X);
        nb::list obs, names;
        for (const auto& o : c->obs)
          obs.append(
              nb::make_tuple(nb::int_(o.cam), nb::float_(o.u), nb::float_(o.v), nb::int_(o.point)));
        for (const auto& n : c->names) names.append(str_py(n));
        d["obs"] = obs;
        d["names"] = names;
        // The three sigmas go back as the caller's own objects, not as the doubles the engine was
        // given, so their Python type is kept.
        d["sxy"] = nb::borrow(sxy);
        d["sz"] = nb::borrow(sz);
        d["smark"] = nb::borrow(smark);
        return d;
      },
      "paths"_a, "metas"_a, "origin"_a, "epsg"_a, "drimbles"_a, "marks"_a,
      "crs_spec"_a.none() = "auto", "sxy"_a = 0.05, "sz"_a = 0.08, "smark"_a = 1.5,
      "progress"_a.none() = nb::none());
}

}  // namespace velmora::drimble_py
