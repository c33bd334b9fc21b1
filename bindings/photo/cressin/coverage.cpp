// Coverage accumulator and keep mask.
#include <nanobind/stl/tuple.h>

#include "photo/cressin/coverage.hpp"
#include "photo/cressin/cressin.hpp"
#include "photo/cressin/keep_mask.hpp"
#include "photo/cressin/py_coverage.hpp"

namespace nb = nanobind;
namespace glue = velmora::glue;
namespace cr = velmora::cressin;

namespace velmora::cressin_py {
using namespace nb::literals;

namespace {

// Keeps per-block coverage totals for Python and turns them into shares and a keep mask. The
// totals live in numpy arrays held by the Coverage object, and the calls that need them wrap them
// as cv::Mat views through PyCoverage::views, so add writes straight into the arrays that Python
// sees as sum and n. fracs and mask start from the same views. mask_from_frac skips the
// accumulator and takes shares from the caller. A view holds no reference to its array, so the
// keep list filled beside it must outlive its use.
nb::object numpy() { return nb::module_::import_("numpy"); }

// A C-contiguous array of a type the engine reads (other types as float64, whose
// comparisons with counts and shares agree with the original values).
nb::object readable(nb::handle a) {
  // ascontiguousarray hands back the same array when it is already contiguous and a new one
  // otherwise, so the caller must hold the result while a view of it is in use. It also raises a
  // 0-d input to 1-d, which the callers' ndim checks then refuse.
  nb::object np = numpy();
  nb::object arr = np.attr("ascontiguousarray")(a);
  std::string kind = nb::cast<std::string>(arr.attr("dtype").attr("name"));
  static const char* ok[] = {"uint8", "int8", "uint16", "int16", "int32", "float32", "float64"};
  for (const char* k : ok)
    if (kind == k) return arr;
  // An int64 or bool array, for example, matches no listed name and ends up here as a float64
  // copy.
  return np.attr("ascontiguousarray")(arr, "dtype"_a = np.attr("float64"));
}

cv::Mat total_view(nb::handle arr, const char* what) {
  // The engine adds into this memory, so a read-only array is refused. fracs and mask also come
  // through here and refuse it too, although they ask only for results.
  if (!nb::cast<bool>(arr.attr("flags").attr("writeable")))
    throw ValueError(std::string(what) + " must be a writeable array");
  try {
    return glue::mat_view(arr);
  } catch (const Error&) {
    // The engine's error is replaced by one that names the offending attribute, sum or n.
    throw ValueError(std::string(what) + " must be a C-contiguous float32 array");
  }
}

nb::object zeros(const cr::BlockGrid& g) {
  // Rows come first, so the shape is (gh, gw). float32 is the type total_view requires when these
  // arrays are viewed later.
  return numpy().attr("zeros")(nb::make_tuple(g.gh, g.gw), "dtype"_a = numpy().attr("float32"));
}

nb::dict shares_dict(const cr::Shares& s) {
  nb::dict d;
  for (int t : cr::THRESHOLDS) d[nb::int_(t)] = glue::mat_to_numpy(s.at(t));
  return d;
}

nb::tuple mask_tuple(const cr::KeepMask& k) {
  return nb::make_tuple(glue::mat_to_numpy(k.mf), k.use, k.lost);
}

}  // namespace

// Slot q of Totals::sum belongs to THRESHOLDS[q], whatever the order of the keys in the Python
// dict.
cr::Totals PyCoverage::views(std::vector<nb::object>& keep) const {
  cr::Totals t;
  for (size_t q = 0; q < cr::THRESHOLDS.size(); ++q) {
    // The lookup happens at each call, so an array replaced from Python is picked up by the next
    // one. A key missing from the dict raises a Python error here.
    nb::object a = sum[nb::int_(cr::THRESHOLDS[q])];
    keep.push_back(a);
    t.sum[q] = total_view(a, "sum");
  }
  keep.push_back(n);
  t.n = total_view(n, "n");
  return t;
}

nb::object affine(const raster::Affine& a) {
  return nb::module_::import_("affine").attr("Affine")(a.a, a.b, a.c, a.d, a.e, a.f);
}

raster::Affine to_affine(nb::handle t) {
  raster::Affine a;
  double* c[6] = {&a.a, &a.b, &a.c, &a.d, &a.e, &a.f};
  // Only indexes 0 to 5 are read, so a nine-element affine.Affine works as well as a plain
  // six-element tuple.
  for (int i = 0; i < 6; ++i) *c[i] = nb::cast<double>(t[nb::int_(i)]);
  return a;
}

cr::Shares shares_from(nb::handle frac, std::vector<nb::object>& keep) {
  cr::Shares s;
  for (int t : {1, 2, 3}) {
    nb::object key = nb::int_(t);
    // A threshold absent from frac simply gets no entry in the result; it is not an error at this
    // point.
    if (!nb::cast<bool>(frac.attr("__contains__")(key))) continue;
    nb::object a = readable(frac[key]);
    // readable may have made a new array that nothing else owns, so it is stored before the view
    // is taken.
    keep.push_back(a);
    if (nb::cast<int>(a.attr("ndim")) != 2) throw ValueError("shares must be 2-D arrays");
    s[t] = glue::mat_view(a);
  }
  return s;
}

void bind_coverage(nb::module_& m) {
  nb::class_<PyCoverage>(m, "Coverage", "Gom do phu theo tung o lon khi dang ve tung manh anh.")
      .def(
          "__init__",
          [](PyCoverage* self, long long W, long long H, double res, double origin_x,
             double origin_y) {
            // The grid is worked out before the object is constructed, so a throw here leaves no
            // half-built PyCoverage. Settings are read at this moment, and the object keeps its
            // grid if the module attributes change later.
            cr::BlockGrid g = cr::BlockGrid::make(W, H, res, origin_x, origin_y, settings());
            // nanobind passes uninitialised memory to __init__, so the object must be constructed
            // in place before its fields are assigned.
            new (self) PyCoverage();
            self->g = g;
            nb::dict d;
            // Each threshold needs an array of its own, since a shared one would mix their sums.
            for (int t : cr::THRESHOLDS) d[nb::int_(t)] = zeros(g);
            self->sum = d;
            self->n = zeros(g);
          },
          "W"_a, "H"_a, "res"_a, "origin_x"_a, "origin_y"_a)
      .def(
          "add",
          [](PyCoverage& self, long long y0, long long x0, nb::handle cnt) {
            nb::object c = readable(cnt);
            if (nb::cast<int>(c.attr("ndim")) != 2) throw IndexError("tile must be a 2-D array");
            std::vector<nb::object> keep;
            // The views are made afresh for each tile. add_tile writes through them, so nothing
            // has to be copied back.
            cr::Totals t = self.views(keep);
            cr::add_tile(self.g, t, y0, x0, glue::mat_view(c));
          },
          "y0"_a, "x0"_a, "cnt"_a)
      .def("fracs",
           [](const PyCoverage& self) {
             std::vector<nb::object> keep;
             return shares_dict(cr::fracs(self.views(keep)));
           })
      .def(
          "mask",
          [](const PyCoverage& self, long long min_cov, double shrink_m, double smooth_m) {
            std::vector<nb::object> keep;
            cr::Shares s = cr::fracs(self.views(keep));
            double bm = self.g.block_side();
            return mask_tuple(glue::nogil(
                [&] { return cr::mask_from_frac(s, bm, min_cov, shrink_m, smooth_m, false); }));
          },
          "min_cov"_a = 3, "shrink_m"_a = 1.0, "smooth_m"_a = 1.5,
          "Tra ve (mask float 0..1 theo luoi o, nguong dung, ty le dien tich bi cat).")
      .def("transform", [](const PyCoverage& self) { return affine(self.g.transform()); })
      .def_prop_ro("W", [](const PyCoverage& s) { return s.g.W; })
      .def_prop_ro("H", [](const PyCoverage& s) { return s.g.H; })
      .def_prop_ro("res", [](const PyCoverage& s) { return s.g.res; })
      .def_prop_ro("ox", [](const PyCoverage& s) { return s.g.ox; })
      .def_prop_ro("oy", [](const PyCoverage& s) { return s.g.oy; })
      .def_prop_ro("k", [](const PyCoverage& s) { return s.g.k; })
      .def_prop_ro("gw", [](const PyCoverage& s) { return s.g.gw; })
      .def_prop_ro("gh", [](const PyCoverage& s) { return s.g.gh; })
      .def_prop_rw(
          "sum", [](const PyCoverage& s) { return s.sum; },
          [](PyCoverage& s, nb::object v) { s.sum = std::move(v); })
      .def_prop_rw(
          "n", [](const PyCoverage& s) { return s.n; },
          [](PyCoverage& s, nb::object v) { s.n = std::move(v); });

  m.def(
      "mask_from_frac",
      [](nb::handle frac, double bm, long long min_cov, double shrink_m, double smooth_m,
         bool strict) {
        std::vector<nb::object> keep;
        cr::Shares s = shares_from(frac, keep);
        // Python's own division error is raised before the engine runs, but after the arrays have
        // been checked, so a badly shaped share is reported first.
        if (bm == 0.0) throw ZeroDivisionError("float division by zero");
        return mask_tuple(glue::nogil(
            [&] { return cr::mask_from_frac(s, bm, min_cov, shrink_m, smooth_m, strict); }));
      },
      "frac"_a, "bm"_a, "min_cov"_a = 3, "shrink_m"_a = 1.0, "smooth_m"_a = 1.5,
      "strict"_a = false);
}

}  // namespace velmora::cressin_py
