// Cutting rasters in place outside a keep mask.
#include <nanobind/stl/optional.h>

#include "photo/cressin/cressin.hpp"
#include "photo/cressin/cut.hpp"
#include "photo/cressin/py_coverage.hpp"

namespace nb = nanobind;
namespace glue = velmora::glue;
namespace cr = velmora::cressin;

namespace velmora::cressin_py {
using namespace nb::literals;

namespace {

// Cuts rasters in place with a 2-D float mask, through three Python functions. apply_mask is given
// the mask's transform, apply reads the grid geometry from a coverage-like object, and
// crop_outputs first asks that object for the mask and then crops the ortho and an optional DSM.
// Arguments become C++ values before the engine starts inside glue::nogil. The mask is a view of
// numpy memory, so keep must live until the engine returns.
cv::Mat mask_mat(nb::handle mf, nb::object& keep) {
  nb::object np = nb::module_::import_("numpy");
  // Integer, bool or float64 masks are converted to float32; a contiguous float32 mask is used
  // without a copy.
  keep = np.attr("ascontiguousarray")(mf, "dtype"_a = np.attr("float32"));
  if (nb::cast<int>(keep.attr("ndim")) != 2) throw ValueError("the mask must be a 2-D array");
  return glue::mat_view(keep);
}

cr::MaskGrid grid_of(nb::handle cov) {
  cr::MaskGrid g;
  // nb::float_ converts as Python's float() does, so integers and numpy scalars are accepted, and
  // cov can be any object with these four attributes.
  g.res = nb::cast<double>(nb::float_(cov.attr("res")));
  g.k = nb::cast<double>(nb::float_(cov.attr("k")));
  g.ox = nb::cast<double>(nb::float_(cov.attr("ox")));
  g.oy = nb::cast<double>(nb::float_(cov.attr("oy")));
  return g;
}

}  // namespace

void bind_cut(nb::module_& m) {
  m.def(
      "apply_mask",
      [](nb::handle path, nb::handle mf, nb::handle mT, std::string kind) {
        std::string p = path_text(path);
        nb::object keep;
        cv::Mat mask = mask_mat(mf, keep);
        raster::Affine T = to_affine(mT);
        glue::nogil([&] { cr::apply_mask(p, mask, T, kind); });
      },
      "path"_a, "mf"_a, "mT"_a, "kind"_a = "ortho",
      "Dat alpha=0 (anh 4 kenh) hoac nodata (raster 1 kenh) ngoai mat na mf (luoi o co bien doi "
      "mT, cung he toa do voi tep).\nDuyet theo dai de it RAM.");
  m.def(
      "apply",
      [](nb::handle path, nb::handle cov, nb::handle mf, std::string kind) {
        std::string p = path_text(path);
        cr::MaskGrid g = grid_of(cov);
        nb::object keep;
        cv::Mat mask = mask_mat(mf, keep);
        glue::nogil([&] { cr::apply(p, g, mask, kind); });
      },
      "path"_a, "cov"_a, "mf"_a, "kind"_a = "ortho",
      "Dat alpha=0 (anh) hoac nodata (DSM) ngoai mat na. cov: Coverage hoac doi tuong co res, k, "
      "ox, oy (goc tren-trai).");
  m.def(
      "crop_outputs",
      [](nb::handle cov, nb::handle ortho_path, nb::handle dsm_path, nb::handle progress,
         nb::handle min_cov, nb::handle shrink_m) {
        // The mask comes from a Python method call, so cov need not be a Coverage. smooth_m is not
        // passed, which leaves the method's own default in force, 1.5 for Coverage.
        nb::object r = cov.attr("mask")("min_cov"_a = min_cov, "shrink_m"_a = shrink_m);
        cr::KeepMask km;
        nb::object keep;
        km.mf = mask_mat(r[nb::int_(0)], keep);
        km.use = nb::cast<int>(nb::int_(r[nb::int_(1)]));
        km.lost = nb::cast<double>(nb::float_(r[nb::int_(2)]));
        cr::MaskGrid g = grid_of(cov);
        std::string o = path_text(ortho_path);
        std::optional<std::string> d;
        // None leaves d empty, which tells the engine that there is no DSM path.
        if (!dsm_path.is_none()) d = path_text(dsm_path);
        Progress pr = glue::progress_fn(progress);
        return glue::nogil([&] { return cr::crop_outputs(g, km, o, d, pr); });
      },
      "cov"_a, "ortho_path"_a, "dsm_path"_a = nb::none(), "progress"_a = glue::print_fn(),
      "min_cov"_a = 3, "shrink_m"_a = 1.0);
}

}  // namespace velmora::cressin_py
