// build_dsm, sample_dsm and ground_z.
#include "photo/lumarch/common.hpp"

namespace velmora::lumarch_py {

using namespace nb::literals;

namespace {

// The buffer of a C-contiguous numpy array.
void* data_ptr(nb::handle a) {
  // The array interface gives the buffer's address as an integer. The pointer does not keep the
  // array alive, so the caller must hold the array as long as it is used.
  return reinterpret_cast<void*>(
      nb::cast<std::uintptr_t>(a.attr("__array_interface__")["data"][0]));
}

}  // namespace

void bind_dsm(nb::module_& m) {
  // The support radius's default is the value SUPPORT_M has now, at load.
  const double support_default = settings().SUPPORT_M;
  m.def(
      "build_dsm",
      [](nb::handle X, double margin, nb::handle res, double support_m) {
        const lm::Settings s = settings();
        s.Check();
        // Without res, the module's DSM_RES is looked up at call time, unlike the support default.
        // The object itself is kept, so the result carries the caller's own value, such as an int
        // 1, and not a converted float.
        nb::object res_obj = res.is_none() ? nb::object(module().attr("DSM_RES")) : nb::borrow(res);
        const double r = py_float((res_obj));
        const lm::Points P = points3(X);
        lm::Dsm d =
            glue::nogil([&] { return lm::build_dsm(P, margin, r, support_m, s.OUTLIER_M); });
        return nb::make_tuple(nb::float_(d.x0), nb::float_(d.y1), glue::mat_to_numpy(d.Z), res_obj,
                              glue::mat_to_numpy(d.support));
      },
      "X"_a, "margin"_a = 5.0, "res"_a.none() = nb::none(), "support_m"_a = support_default);

  m.def(
      "sample_dsm",
      [](nb::handle dsm, nb::handle XX, nb::handle YY) {
        DsmParts p = dsm_parts(dsm, true);
        nb::object xa = numpy().attr("asarray")(XX), ya = numpy().attr("asarray")(YY);
        // Single precision is used only when both position arrays are float32; one float64 or
        // integer array sends both through float64.
        const bool f32 =
            str_text((xa.attr("dtype"))) == "float32" && str_text((ya.attr("dtype"))) == "float32";
        const char* dt = f32 ? "float32" : "float64";
        xa = contiguous(xa, dt);
        ya = contiguous(ya, dt);
        nb::tuple shape = nb::borrow<nb::tuple>(xa.attr("shape"));
        // Positions are paired element by element through bare pointers with one shared length, so
        // nothing is broadcast here.
        if (!shape.equal(ya.attr("shape")))
          throw ValueError("sample_dsm: XX and YY must have one shape");
        const size_t nd = nb::len(shape);
        if (nd == 0 || nd > 2) throw ValueError("sample_dsm: positions must be 1-D or 2-D");
        // A 1-D list is one column, as the image library takes it.
        nb::tuple out_shape = nd == 1 ? nb::make_tuple(nb::object(shape[0]), 1) : shape;
        // The sampler writes through an untyped pointer, so the output array must have the element
        // type of the height grid, not that of the positions.
        const char* zdt = p.dsm.Z.type() == CV_64F ? "float64" : "float32";
        nb::object z = numpy().attr("empty")(out_shape, "dtype"_a = zdt);
        nb::object sup = numpy().attr("empty")(out_shape, "dtype"_a = "bool");
        // The count holds for the output shape too: 5 positions in a list fill a 5 by 1 result,
        // and a 2 by 3 grid fills 6 cells.
        const size_t n = nb::cast<size_t>(xa.attr("size"));
        void* zp = data_ptr(z);
        auto* sp = static_cast<std::uint8_t*>(data_ptr(sup));
        if (f32) {
          const auto* xv = static_cast<const float*>(data_ptr(xa));
          const auto* yv = static_cast<const float*>(data_ptr(ya));
          glue::nogil([&] { lm::sample_dsm<float>(p.dsm, {xv, n}, {yv, n}, zp, sp); });
        } else {
          const auto* xv = static_cast<const double*>(data_ptr(xa));
          const auto* yv = static_cast<const double*>(data_ptr(ya));
          glue::nogil([&] { lm::sample_dsm<double>(p.dsm, {xv, n}, {yv, n}, zp, sp); });
        }
        return nb::make_tuple(z, sup);
      },
      "dsm"_a, "XX"_a, "YY"_a);

  m.def(
      "ground_z",
      [](nb::handle fennik) {
        nb::object X = fennik.attr("X");
        // A record without points has its ground at 0.0; the literal is a double because both
        // returns of the lambda must deduce the same type.
        if (nb::len(X) == 0) return 0.0;
        const lm::Points P = points3(X);
        std::vector<double> z((size_t)P.rows());
        for (Eigen::Index i = 0; i < P.rows(); ++i) z[(size_t)i] = P(i, 2);
        return lm::ground_z(z);
      },
      "fennik"_a);
}

}  // namespace velmora::lumarch_py
