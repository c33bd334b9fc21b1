// solve and holdout_diff.
#include "common.hpp"
#include "photo/radiometry/solve.hpp"

namespace velmora::radiometry_py {

namespace {

// Both Python functions convert their arguments to plain C++ values, run the engine inside
// glue::nogil and hand the answer back, solve as a dictionary or None and holdout_diff as the
// engine returns it. holdout_diff reads gain, a, b, plane and gamma from a dictionary keyed as
// to_py writes it, so a key renamed there has to be renamed here too. The settings are read at
// each call, and the list of Python objects filled by to_items stays in scope until the engine has
// finished.
bool py_eq(nb::handle a, nb::handle b) {
  int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
  if (r < 0) throw nb::python_error();
  return r == 1;
}

// Python equality decides: "auto" the automatic choice; False, 0, "0" and None no planes;
// anything else planes.
PlaneMode plane_mode(nb::handle v) {
  // Equality, unlike identity, also takes 0.0 for 0, so 0.0 means no planes, while True and 1 mean
  // planes.
  if (py_eq(v, nb::str("auto"))) return PlaneMode::Auto;
  if (v.is_none() || py_eq(v, nb::bool_(false)) || py_eq(v, nb::int_(0)) || py_eq(v, nb::str("0")))
    return PlaneMode::Off;
  return PlaneMode::On;
}

nb::object table(const std::vector<double>& v, size_t rows, size_t cols) {
  // The input is const and vec_to_numpy is given a vector to move from, hence the copy. With cols
  // 0 the result is one-dimensional; 4 rows and 3 cols need 12 values.
  std::vector<double> c(v);
  return cols == 0 ? glue::vec_to_numpy(std::move(c), {rows})
                   : glue::vec_to_numpy(std::move(c), {rows, cols});
}

nb::object to_py(const Solution& r) {
  const size_t n = (size_t)r.n;
  nb::dict d;
  d["gain"] = table(r.gain, n, 3);
  d["a"] = r.a;
  d["b"] = r.b;
  // The plane and gamma keys exist even without a fit, holding None, whereas plane_auto is left
  // out unless the result has it.
  d["plane"] = r.plane ? table(*r.plane, n, 2) : nb::none();
  d["gamma"] = r.gamma ? table(*r.gamma, n, 0) : nb::none();
  d["pairs"] = r.pairs;
  d["used"] = r.used;
  d["residual"] = r.residual;
  d["samples"] = r.samples;
  d["before"] = r.before;
  d["after"] = r.after;
  if (r.plane_auto) {
    nb::dict pa;
    pa["off"] = r.plane_auto->off;
    pa["on"] = r.plane_auto->on;
    pa["used"] = r.plane_auto->used;
    d["plane_auto"] = pa;
  }
  return d;
}

std::vector<double> flat64(nb::handle x, size_t cols, const char* what) {
  nb::object a = np().attr("ascontiguousarray")(x, nb::arg("dtype") = "float64");
  const size_t nd = nb::cast<size_t>(a.attr("ndim"));
  // With cols 0 the table must be one-dimensional, otherwise two-dimensional with exactly that
  // many columns: for cols 3 a (4, 3) array gives 12 doubles and a (3, 4) one raises.
  if (cols ? nd != 2 || nb::cast<size_t>(a.attr("shape")[1]) != cols : nd != 1)
    throw ValueError(std::string("holdout_diff: unexpected shape of the ") + what + " table");
  return to_doubles(a);
}

}  // namespace

void bind_solve(nb::module_& m) {
  m.def(
      "solve",
      [](nb::handle items, nb::handle n_img, nb::handle per_pair, nb::handle seed,
         nb::handle fit_vignette, nb::handle min_pairs, nb::handle huber, nb::handle fit_plane,
         nb::handle fit_gamma) -> nb::object {
        const Settings s = settings();
        SolveOptions o;
        if (!per_pair.is_none()) o.per_pair = glue::py_index(per_pair);
        o.seed = glue::py_index(seed);
        o.fit_vignette = glue::py_truth(fit_vignette);
        o.min_pairs = glue::py_index(min_pairs);
        o.huber = glue::py_float(huber);
        // The setting passes through the same test as the argument, so a PLANE_MODE of "0"
        // switches planes off just as fit_plane="0" does.
        o.fit_plane = fit_plane.is_none()
                          ? plane_mode(nb::str(s.PLANE_MODE.c_str(), s.PLANE_MODE.size()))
                          : plane_mode(fit_plane);
        o.fit_gamma = fit_gamma.is_none() ? s.GAMMA : glue::py_truth(fit_gamma);
        std::vector<nb::object> keep;
        const Items it = to_items(items, keep);
        const long long n = glue::py_index(n_img);
        auto r = glue::nogil([&] { return solve(it, n, o, s); });
        if (!r) return nb::none();
        return to_py(*r);
      },
      nb::arg("items"), nb::arg("n_img"), nb::arg("per_pair").none() = nb::none(),
      nb::arg("seed") = 0, nb::arg("fit_vignette") = true, nb::arg("min_pairs") = 1,
      nb::arg("huber") = 0.08, nb::arg("fit_plane").none() = nb::none(),
      nb::arg("fit_gamma").none() = nb::none());

  m.def(
      "holdout_diff",
      [](nb::handle items, nb::handle n_img, nb::handle r, nb::handle per_pair, nb::handle seed) {
        const Settings s = settings();
        Judged j;
        j.gain = flat64(r["gain"], 3, "gain");
        nb::object a = r["a"], b = r["b"];
        // One truthy coefficient is enough: a = 0.0 with b = 0.1 reads both, while two zeros leave
        // j.a and j.b untouched.
        j.vignette = glue::py_truth(a) || glue::py_truth(b);
        if (j.vignette) {
          j.a = glue::py_float(a);
          j.b = glue::py_float(b);
        }
        // Using get makes a missing key and a None value equivalent.
        nb::object pl = r.attr("get")("plane"), gm = r.attr("get")("gamma");
        if (!pl.is_none()) j.plane = flat64(pl, 2, "plane");
        if (!gm.is_none()) j.gamma = flat64(gm, 0, "gamma");
        std::vector<nb::object> keep;
        const Items it = to_items(items, keep);
        const long long n = glue::py_index(n_img), pp = glue::py_index(per_pair),
                        sd = glue::py_index(seed);
        return glue::nogil([&] { return holdout_diff(it, n, j, pp, sd, s); });
      },
      nb::arg("items"), nb::arg("n_img"), nb::arg("r"), nb::arg("per_pair") = 500,
      nb::arg("seed") = 1);
}

}  // namespace velmora::radiometry_py
