// Source selection (_oblique, _ground_polygon, _angle_weight, pick_sources) and the depth
// range, on the engine's polygons; the views' `obl` memo is written back.
#include <nanobind/stl/vector.h>

#include "base/errors.hpp"
#include "binding.hpp"
#include "core/footprint_settings.hpp"
#include "dense/sorvil/sources.hpp"
#include "glue/convert/arrays.hpp"

namespace velmora::sorvil_py {

using namespace nb::literals;

// The rules are built anew on each call, so a changed setting reaches the next operation. The read
// goes through the Python settings, which is why pick_sources calls this before it enters nogil.
sv::FootprintRules footprint_rules() {
  sv::FootprintRules r;
  r.true_footprint = footprint_py::settings_from_py().TRUE_FOOTPRINT;
  return r;
}

namespace {

// The memo goes back to the record only where its slot is unset or None, so a value already there
// stays the same object. It creates a Python object and therefore runs with the interpreter lock
// held.
void write_obl(nb::handle view, const sv::View& v) {
  PyView& pv = nb::cast<PyView&>(view);
  if (v.obl && (!pv.f[OBL].is_valid() || pv.f[OBL].is_none())) pv.f[OBL] = nb::bool_(*v.obl);
}

// The geometry crosses as WKB. The length is passed explicitly because the binary form can hold
// zero bytes, and the object shapely builds no longer depends on the GEOS context.
nb::object shapely(const geos::Geometry& g) {
  const std::string wkb = g.wkb();
  return nb::module_::import_("shapely.wkb").attr("loads")(nb::bytes(wkb.data(), wkb.size()));
}

}  // namespace

// lo0 and hi0 are frozen into the signature of _angle_weight as defaults, whereas pick_sources
// reads AZ_SEP_DEG and the footprint rule at each call.
void bind_sources(nb::module_& m, double lo0, double hi0) {
  m.def(
      "_oblique",
      [](nb::handle v) {
        sv::View cv = camera_of(v);
        const bool o = sv::oblique(cv, footprint_rules());
        write_obl(v, cv);
        return o;
      },
      "v"_a);
  m.def(
      "_ground_polygon",
      [](nb::handle v, double zg) -> nb::object {
        sv::View cv = camera_of(v);
        // Declared before the polygon, so that it is destroyed after it.
        geos::Context ctx;
        auto p = sv::ground_polygon(ctx, cv, zg, footprint_rules());
        // Written before the test for a missing polygon, so the memo is kept even when the answer
        // is None.
        write_obl(v, cv);
        if (!p) return nb::none();
        return shapely(*p);
      },
      "v"_a, "zg"_a);
  m.def(
      "_angle_weight",
      [](double ang, double lo, double hi, double min_deg, double max_deg, double floor) {
        return sv::angle_weight(ang, lo, hi, min_deg, max_deg, floor);
      },
      "ang"_a, "lo"_a = lo0, "hi"_a = hi0, "min_deg"_a = 3.0, "max_deg"_a = 30.0, "floor"_a = 0.3);
  m.def(
      "pick_sources",
      [](nb::handle views, nb::handle ref, double zg, nb::handle n_src, double min_deg,
         double max_deg) {
        const sv::Settings s = settings().read();
        const sv::FootprintRules fr = footprint_rules();
        const long long r = glue::py_index(ref);
        nb::object vr = views[nb::int_(r)];  // the mapping's own KeyError
        // Three parallel lists in the mapping's order: index k joins key, record and camera. objs
        // owns references, so the records are still there for write_obl after the unlocked call.
        std::vector<nb::object> objs;
        std::vector<sv::View> cams;
        std::vector<int> keys;
        for (nb::handle kv : views.attr("items")()) {
          nb::tuple t = nb::borrow<nb::tuple>(kv);
          keys.push_back((int)glue::py_index(t[0]));
          objs.push_back(nb::borrow(t[1]));
          cams.push_back(camera_of(t[1]));
        }
        std::vector<std::pair<int, sv::View*>> ptrs;
        // Pointers are taken only once cams is complete; a later push_back could reallocate it and
        // leave them dangling.
        for (size_t k = 0; k < cams.size(); ++k) ptrs.emplace_back(keys[k], &cams[k]);
        std::vector<int> out = glue::nogil([&] {
          return sv::pick_sources(ptrs, (int)r, zg, glue::py_index(n_src), min_deg, max_deg,
                                  s.AZ_SEP_DEG, fr);
        });
        for (size_t k = 0; k < cams.size(); ++k) write_obl(objs[k], cams[k]);
        nb::list l;
        for (int j : out) l.append(nb::int_(j));
        return l;
      },
      "views"_a, "ref"_a, "zg"_a, "n_src"_a = 4, "min_deg"_a = 3.0, "max_deg"_a = 30.0);
}

void bind_range(nb::module_& m) {
  m.def(
      "depth_range",
      [](nb::handle fennik, nb::handle v, double margin) {
        nb::object X = glue::contiguous(fennik.attr("X"), "float64");
        // An empty array of whatever shape is accepted and reaches the engine as zero points.
        // Otherwise the rows have three columns, so a (5, 3) array has size 15 and n becomes 5.
        auto a = nb::cast<nb::ndarray<const double, nb::c_contig>>(X);
        if (!(a.ndim() == 2 && a.shape(1) == 3) && a.size() != 0)
          throw ValueError("the record's X must be an (m, 3) array");
        sv::View cv = camera_of(v);
        const long long key = cv.i;
        const double* p = a.data();
        const size_t n = a.size() / 3;
        auto r = glue::nogil([&] { return sv::depth_range(p, n, cv, margin, (int)key); });
        return nb::make_tuple(r.first, r.second);
      },
      "fennik"_a, "v"_a, "margin"_a = 0.15,
      "Khoang do sau cua anh tu cac diem Fennik thua nhin thay trong anh (mo rong de chua "
      "cay/nha cao hon thap hon).");
}

}  // namespace velmora::sorvil_py
