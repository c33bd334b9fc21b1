// The dense height sweep: grey set, view boxes, aggregation, filling, the coarse pass
// and the sweep driver, with the host's photograph-metadata and engine modules wrapped.
#include <nanobind/stl/string.h>

#include <memory>

#include "glue/convert/numpy.hpp"
#include "glue/host.hpp"
#include "photo/lumarch/common.hpp"
#include "photo/lumarch/dense_host.hpp"
#include "photo/lumarch/dense/fill.hpp"
#include "photo/lumarch/dense/sgm.hpp"
#include "photo/lumarch/dense/sweep.hpp"
#include "photo/lumarch/dense/views.hpp"

namespace velmora::lumarch_py {

using namespace nb::literals;

// Exposes the dense height sweep and its single steps to Python: the bindings turn arrays and the
// record into C++ values, run the computation and wrap the results as numpy arrays. Cost volumes
// go through on_volume, which picks the float type and releases the interpreter lock, with
// sgm_pass on top of it for a single direction. The two sweep entries convert grid, settings,
// cameras and points while the lock is held and then sweep without it; DenseHostPy takes the lock
// again when the sweep asks it for Python values. Footprint switches are read anew on each call,
// so a changed switch counts from the next one.
lm::FootprintSwitches footprint_switches() {
  // A switch the module lacks keeps its default.
  nb::object fp = nb::module_::import_("velmora.core.footprint");
  auto get = [&](const char* name, nb::handle dflt) { return nb::getattr(fp, name, dflt); };
  lm::FootprintSwitches s;
  s.true_footprint = PyObject_IsTrue(get("TRUE_FOOTPRINT", nb::bool_(true)).ptr()) == 1;
  s.far_range = py_float(get("FAR_RANGE", nb::float_(4.0)));
  s.edge_samples = py_int(get("EDGE_SAMPLES", nb::int_(8)));
  return s;
}

namespace {

std::vector<double> point_heights(nb::handle fennik) {
  nb::object X = nb::getattr(fennik, "X");
  // A record without points gives an empty list rather than an error, so the callers pass it on
  // unchecked.
  if (X.is_none()) return {};
  return lm::point_heights(points3(X));
}

// `f(data, levels, rows, columns)` on a 3-D cost volume taken as C-contiguous float64
// when it is float64 and float32 otherwise, run without the lock; its values come back
// as a new array of the volume's shape and type.
template <class F>
nb::object on_volume(nb::handle vol, F f) {
  nb::object a = glue::asarray(vol);
  if (glue::ndim(a) != 3) throw ValueError("the cost volume must be 3-D (levels, rows, columns)");
  // The element type is a template parameter of the lambda, so one body serves both precisions;
  // dtype must name the same type as T, because the typed cast below relies on it.
  auto run = [&]<class T>(const char* dtype) {
    nb::object c = contiguous(a, dtype);
    nb::tuple sh = nb::borrow<nb::tuple>(nb::getattr(c, "shape"));
    const size_t nl = nb::cast<size_t>(sh[0]), h = nb::cast<size_t>(sh[1]),
                 w = nb::cast<size_t>(sh[2]);
    const T* p = nb::cast<nb::ndarray<const T, nb::c_contig>>(c).data();
    // f runs without the interpreter lock and so must not touch a Python object; c stays in scope
    // here and keeps the buffer behind p alive.
    std::vector<T> out = glue::nogil([&] { return f(p, nl, h, w); });
    return glue::vec_to_numpy(std::move(out), {nl, h, w});
  };
  // Only float64 input keeps its precision; an integer volume, for instance, is converted to
  // float32 and comes back as float32.
  return glue::dtype_name(a) == "float64" ? run.template operator()<double>("float64")
                                          : run.template operator()<float>("float32");
}

// One direction of the aggregation (`pass(p, nl, h, w, p1, p2, out)`) into a new volume.
template <class Pass>
nb::object sgm_pass(nb::handle vol, double p1, double p2, Pass pass) {
  return on_volume(vol, [&](const auto* p, size_t nl, size_t h, size_t w) {
    using T = std::remove_cv_t<std::remove_pointer_t<decltype(p)>>;
    // The pass writes into this buffer, which needs one value per cell: 64 levels of 10 by 20
    // cells take 12800.
    std::vector<T> o(nl * h * w);
    // The penalties are narrowed to the volume's type, so that a float32 volume is aggregated in
    // float32 arithmetic.
    pass(p, nl, h, w, (T)p1, (T)p2, o.data());
    return o;
  });
}

lm::DenseInput dense_input(nb::handle fennik) {
  lm::DenseInput in;
  in.cams = glue::cameras_from_record(fennik);
  const lm::Points P = points3(nb::getattr(fennik, "X"));
  // The points are copied as one flat run of P.size() values, three per point, so the input does
  // not depend on P after this function returns.
  in.X.assign(P.data(), P.data() + P.size());
  return in;
}

}  // namespace

void bind_dense(nb::module_& m) {
  m.def(
      "sgm_aggregate",
      [](nb::handle vol, double p1, double p2, bool eight) {
        return on_volume(vol, [&](const auto* p, size_t nl, size_t h, size_t w) {
          using T = std::remove_cv_t<std::remove_pointer_t<decltype(p)>>;
          // Here the penalties go in as doubles, unlike in sgm_pass, and T is named explicitly
          // because it alone selects the precision.
          return lm::sgm_aggregate<T>(p, nl, h, w, p1, p2, eight);
        });
      },
      "vol"_a, "p1"_a, "p2"_a, "eight"_a = false,
      "Tong hop chi phi 4 huong (hoac 8 huong neu eight); tra ve chi phi trung binh (cung thang do "
      "voi chi phi goc).");
  m.def(
      "_sgm_path",
      [](nb::handle vol, double p1, double p2, int axis, bool rev) {
        return sgm_pass(vol, p1, p2, [&](const auto* p, size_t nl, size_t h, size_t w, auto q1,
                                         auto q2, auto* o) {
          lm::sgm_path(p, nl, h, w, q1, q2, axis, rev, o);
        });
      },
      "vol"_a, "p1"_a, "p2"_a, "axis"_a, "rev"_a,
      "Mot huong cua SGM tren khoi chi phi (nl, h, w); axis=2: quet theo cot, axis=1: theo hang.");
  m.def(
      "_sgm_diag",
      [](nb::handle vol, double p1, double p2, long long dx, bool rev) {
        return sgm_pass(vol, p1, p2, [&](const auto* p, size_t nl, size_t h, size_t w, auto q1,
                                         auto q2, auto* o) {
          lm::sgm_diag(p, nl, h, w, q1, q2, dx, rev, o);
        });
      },
      "vol"_a, "p1"_a, "p2"_a, "dx"_a, "rev"_a,
      "Mot huong cheo cua SGM: moi buoc di 1 hang (xuoi hoac nguoc) va 1 cot (dx = +1 / -1).");

  m.def(
      "fill_unconfident",
      [](nb::handle Z, nb::handle conf, double res, nb::handle mode) {
        const lm::Settings s = settings();
        const std::string md = mode.is_none() ? std::string() : str_text(mode);
        nb::object za = glue::asarray(Z);
        // Heights keep float64 if they have it and become float32 otherwise, and the result is
        // built from that converted grid.
        nb::object zc = contiguous(za, glue::dtype_name(za) == "float64" ? "float64" : "float32");
        // The step through bool makes any nonzero confidence a 1: 0.3 becomes True and then 1,
        // whereas a direct cast to uint8 would cut it to 0. The last step is needed because OpenCV
        // matrices have no bool type.
        nb::object cc = contiguous(glue::astype(glue::asarray(conf), "bool"), "uint8");
        // Both grids are walked cell by cell together, so a mask of another shape is refused here
        // instead of being broadcast.
        if (glue::ndim(zc) != 2 || !glue::same_shape(zc, cc))
          throw ValueError("Z and conf must be 2-D grids of one shape");
        cv::Mat zm = glue::mat_view(zc), cm = glue::mat_view(cc);
        cv::Mat out = glue::nogil([&] { return lm::fill_unconfident(zm, cm, res, md, s); });
        return glue::mat_to_numpy(out);
      },
      "Z"_a, "conf"_a, "res"_a, "mode"_a.none() = nb::none(),
      "Thay o kem tin cay (mat nhua it ket cau, xe chay, nuoc...) bang noi suy tu cac o tin cay "
      "xung quanh; "
      "o xa moi o tin cay giu nguyen (DSM thua).\n"
      "    Gauss rong 6 m (mac dinh) pha loang o tin cay nhung sai; IDW / trung vi bam sat o ke "
      "ben hon nhung "
      "kem ben khi co o tin cay sai (xem DSM_FILL).");

  m.def(
      "oblique_info",
      [](nb::handle fennik) -> nb::tuple {
        const lm::FootprintSwitches fp = footprint_switches();
        const scene::Cameras cams = glue::cameras_from_record(fennik);
        const std::vector<double> z = point_heights(fennik);
        // The image sizes are passed as a callback and so are read only if the computation asks
        // for them. The callback reads Python attributes, which is why this call keeps the
        // interpreter lock.
        lm::ObliqueInfo info = lm::oblique_info(
            cams, [&] { return record_sizes(fennik); }, z, fp);
        // The flags pass through bytes and become a numpy bool array afterwards, one per camera in
        // record order.
        std::vector<uint8_t> flags(info.oblique.begin(), info.oblique.end());
        nb::object arr = glue::astype(glue::vec_to_numpy(std::move(flags), {cams.size()}), "bool");
        return nb::make_tuple(arr,
                              info.max_gsd ? nb::object(nb::float_(*info.max_gsd)) : nb::none());
      },
      "fennik"_a);

  m.def(
      "_view_boxes",
      [](nb::handle fennik, nb::handle radius, double zlo, double zhi) {
        const lm::FootprintSwitches fp = footprint_switches();
        const scene::Cameras cams = glue::cameras_from_record(fennik);
        const std::vector<double> r = doubles(radius);
        std::vector<double> z;
        // Point heights are gathered only for the true footprint; with that switch off, z stays
        // empty and the boxes rest on zlo and zhi without them.
        if (fp.true_footprint) z = point_heights(fennik);
        auto boxes = lm::view_boxes(
            cams, r, [&] { return record_sizes(fennik); }, z, zlo, zhi, fp);
        std::vector<double> flat;
        // The boxes are laid end to end, four numbers each, to form the rows of the result: 3
        // boxes give 12 values and a 3 by 4 array.
        for (const auto& b : boxes) flat.insert(flat.end(), b.begin(), b.end());
        return glue::vec_to_numpy(std::move(flat), {boxes.size(), 4});
      },
      "fennik"_a, "radius"_a, "zlo"_a, "zhi"_a);

  m.def(
      "prepare_gray",
      [](nb::handle fennik, double target) { return prepare_gray_py(fennik, target); }, "fennik"_a,
      "target"_a);
  m.def(
      "image_means",
      [](nb::handle fennik) {
        // The paths become C++ strings before the lock is released, so the image reading needs
        // nothing from Python.
        const std::vector<std::string> paths = record_paths(fennik);
        std::vector<double> m = glue::nogil([&] { return lm::image_means(paths); });
        // The length is taken before m is moved away, since the order in which the arguments of
        // the next call are evaluated must not matter.
        const size_t n = m.size();
        return glue::vec_to_numpy(std::move(m), {n});
      },
      "fennik"_a);

  m.def(
      "dense_dsm",
      [](nb::handle fennik, nb::handle dsm0, nb::handle progress, nb::handle gray, bool coarse) {
        DsmParts p = dsm_parts(dsm0);
        lm::Settings s = settings();
        const lm::DenseInput in = dense_input(fennik);
        // The host must outlive the sweep, which calls back into it, and be made and destroyed
        // with the lock held; declaring it outside the nogil call gives both.
        DenseHostPy host(fennik, gray);
        const Progress say = glue::progress_fn(progress);
        lm::DenseResult r =
            glue::nogil([&] { return lm::dense_dsm(in, p.dsm, host.host(), s, say, coarse); });
        nb::object conf = glue::astype(glue::mat_to_numpy(r.conf), "bool");
        // Corner, heights and support come from the sweep's result, while the cell size is the
        // very object the caller passed in.
        return nb::make_tuple(
            nb::make_tuple(nb::float_(r.dsm.x0), nb::float_(r.dsm.y1), glue::mat_to_numpy(r.dsm.Z),
                           p.res, glue::mat_to_numpy(r.dsm.support)),
            conf);
      },
      "fennik"_a, "dsm0"_a, "progress"_a.none() = nb::none(), "gray"_a.none() = nb::none(),
      "_coarse"_a = false);

  m.def(
      "_coarse_prior",
      [](nb::handle fennik, nb::handle dsm0, nb::handle progress, nb::handle gray) {
        DsmParts p = dsm_parts(dsm0, true);
        lm::Settings s = settings();
        const lm::DenseInput in = dense_input(fennik);
        DenseHostPy host(fennik, gray);
        const Progress say = glue::progress_fn(progress);
        lm::Dsm r = glue::nogil([&] { return lm::coarse_prior(in, p.dsm, host.host(), s, say); });
        // Only the heights are new here: corner, cell size and support are handed back from the
        // input, so the coarse result must lie on the same grid as dsm0.
        return nb::make_tuple(p.x0, p.y1, glue::mat_to_numpy(r.Z), p.res, p.support);
      },
      "fennik"_a, "dsm0"_a, "progress"_a.none(), "gray"_a.none());
}

}  // namespace velmora::lumarch_py
