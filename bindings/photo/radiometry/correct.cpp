// vig_factor, apply, center_mask.
#include "common.hpp"
#include "photo/radiometry/correct.hpp"

namespace velmora::radiometry_py {

namespace {

// Binds the vignetting factor, the colour correction and the centre mask. Inputs are normalised
// through numpy under the interpreter lock, then the engine runs without it on raw pointers or
// matrix views. vig_factor keeps float32 input in float32, computes other types in float64 and
// writes straight into a new array of the input's shape; apply and center_mask use matrix views
// held by a keep list.
nb::object py_vig_factor(nb::handle rr, nb::handle a, nb::handle b) {
  const Settings s = settings();
  nb::object arr = np().attr("asarray")(rr);
  std::string dt = nb::cast<std::string>(arr.attr("dtype").attr("name"));
  if (dt != "float32") dt = "float64";
  nb::object flat =
      np().attr("ascontiguousarray")(arr.attr("reshape")(-1), nb::arg("dtype") = dt.c_str());
  nb::object out = np().attr("empty")(arr.attr("shape"), nb::arg("dtype") = dt.c_str());
  const double av = glue::py_float(a), bv = glue::py_float(b);
  Buffer src(flat, false), dst(out, true);
  if (dt == "float32") {
    const size_t n = src.bytes() / sizeof(float);
    glue::nogil(
        [&] { vig_factor((const float*)src.data(), (float*)dst.data(), n, av, bv, s.VIG_LIM); });
  } else {
    const size_t n = src.bytes() / sizeof(double);
    glue::nogil(
        [&] { vig_factor((const double*)src.data(), (double*)dst.data(), n, av, bv, s.VIG_LIM); });
  }
  return out;
}

nb::object py_apply(nb::handle img, nb::handle gain_c, nb::handle rr, nb::handle a, nb::handle b,
                    nb::handle plane, nb::handle gamma) {
  const Settings s = settings();
  std::vector<nb::object> keep;
  Correction c;
  // gamma first: a gamma that is not one number fails before any work
  if (!gamma.is_none()) c.gamma = glue::py_float(gamma);
  cv::Mat im = as_mat(img, "float32", keep);
  if (im.channels() != 3) throw ValueError("apply: img must have the shape (h, w, 3)");
  cv::Mat r = as_mat(rr, "float32", keep);
  // Gains are rounded to float32 first, so 1.1 is read as about 1.10000002. Flattening lets a (1,
  // 3) array pass as well as three plain numbers.
  nb::object g = np().attr("asarray")(gain_c, nb::arg("dtype") = "float32").attr("reshape")(-1);
  if (nb::cast<size_t>(g.attr("size")) != 3)
    throw ValueError("apply: gain_c must hold three numbers (B, G, R)");
  for (int ch = 0; ch < 3; ++ch) c.gain[ch] = glue::py_float(g[ch]);
  // vignetting when a is true or, failing that, b is
  c.vignette = glue::py_truth(a) || glue::py_truth(b);
  // Both numbers are read once either is true: a = 0 with b = 0.1 still corrects. When both are
  // None or 0, neither is converted.
  if (c.vignette) {
    c.a = glue::py_float(a);
    c.b = glue::py_float(b);
  }
  // The plane needs a three-channel rr; with a single-channel one it is ignored without an error.
  if (!plane.is_none() && r.channels() == 3)
    c.plane = std::array<double, 2>{glue::py_float(plane[0]), glue::py_float(plane[1])};
  cv::Mat out = glue::nogil([&] { return apply(im, r, c, s); });
  return glue::mat_to_numpy(out);
}

nb::object py_center_mask(nb::handle ok, nb::handle rr, nb::handle frac_min) {
  std::vector<nb::object> keep;
  cv::Mat k = as_mat(ok, "bool", keep);
  cv::Mat r = as_mat(rr, "float32", keep);
  const double f = glue::py_float(frac_min);
  auto m = glue::nogil([&] { return center_mask(k, r, f); });
  // No mask from the engine means the caller gets its own ok object back, same dtype and memory,
  // so the result must not be assumed to be a copy.
  if (!m) return nb::borrow(ok);
  return mask_to_numpy(*m);
}

}  // namespace

void bind_correct(nb::module_& m) {
  m.def("vig_factor", &py_vig_factor, nb::arg("rr"), nb::arg("a"), nb::arg("b"));
  m.def("apply", &py_apply, nb::arg("img"), nb::arg("gain_c"), nb::arg("rr"), nb::arg("a").none(),
        nb::arg("b").none(), nb::arg("plane").none() = nb::none(),
        nb::arg("gamma").none() = nb::none());
  m.def("center_mask", &py_center_mask, nb::arg("ok"), nb::arg("rr"), nb::arg("frac_min") = 0.05);
}

}  // namespace velmora::radiometry_py
