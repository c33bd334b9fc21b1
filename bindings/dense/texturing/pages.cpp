// _crop, _feather_seams_atlas.
#include "dense/texturing/pages.hpp"

#include "binding.hpp"
#include "glue/convert/arrays.hpp"

namespace velmora::texturing_py {

namespace {

using namespace nb::literals;

// Lends numpy images to the engine's crop and seam feathering with the interpreter lock released,
// then returns the results as numpy arrays. Cropping gives a new array, while feathering returns
// nothing and instead replaces entries in the caller's page list. Both make their input contiguous
// before viewing it as a matrix.
nb::object crop_py(nb::handle img, long long u0, long long v0, long long w, long long h) {
  nb::object np = nb::module_::import_("numpy");
  nb::object a = np.attr("ascontiguousarray")(img);
  const std::string dt = nb::cast<std::string>(a.attr("dtype").attr("name"));
  const bool as_bytes = dt == "bool";
  // Bool and uint8 both take one byte per element, so the view changes only the type; the return
  // line views the result back as bool.
  if (as_bytes) a = a.attr("view")("uint8");
  cv::Mat m = glue::mat_view(a);
  cv::Mat out = glue::nogil([&] { return tx::crop(m, u0, v0, w, h); });
  nb::object r = glue::mat_to_numpy(out);
  // mat_to_numpy gives (h, w) for one channel: keep a 3-D input's shape.
  if (nb::cast<long long>(a.attr("ndim")) == 3)
    r = r.attr("reshape")(nb::make_tuple(h, w, nb::cast<long long>(a.attr("shape")[2])));
  return as_bytes ? r.attr("view")("bool") : r;
}

void feather_py(nb::list pages, nb::handle pos, nb::handle gw, nb::handle gh, nb::handle glabel,
                long long ng, double feather_px) {
  // The negated comparison also refuses NaN, which "feather_px <= 0" would let through.
  if (!(feather_px > 0)) throw ValueError("feather_px must be greater than 0");
  std::vector<cv::Mat> mats;
  std::vector<nb::object> keep;
  nb::object np = nb::module_::import_("numpy");
  for (size_t k = 0; k < nb::len(pages); ++k) {
    nb::object a = np.attr("ascontiguousarray")(pages[k]);
    const std::string dt = nb::cast<std::string>(a.attr("dtype").attr("name"));
    if (dt != "uint8" || nb::cast<long long>(a.attr("ndim")) != 3)
      throw ValueError("atlas page " + std::to_string(k) + " must be a uint8 image (H, W, 3)");
    // ascontiguousarray may have made a temporary copy, so keep holds each array for as long as
    // its matrix is used.
    keep.push_back(a);
    mats.push_back(glue::mat_view(a));
  }
  const std::vector<int32_t> p = int32s(pos, "pos");
  const std::vector<long long> w = longs(gw, "gw"), h = longs(gh, "gh");
  const std::vector<int64_t> gl = int64s(glabel, "glabel");
  std::vector<bool> done =
      glue::nogil([&] { return tx::feather_seams_atlas(mats, p, w, h, gl, ng, feather_px); });
  // A page whose flag is false keeps the caller's own object in the list.
  for (size_t k = 0; k < done.size(); ++k)
    if (done[k]) pages[k] = glue::mat_to_numpy(mats[k]);
}

}  // namespace

void bind_pages(nb::module_& m) {
  m.def("_crop", &crop_py, "img"_a, "u0"_a, "v0"_a, "w"_a, "h"_a);
  m.def("_feather_seams_atlas", &feather_py, "pages"_a, "pos"_a, "gw"_a, "gh"_a, "glabel"_a,
        "ng"_a, "feather_px"_a = 4);
}

}  // namespace velmora::texturing_py
