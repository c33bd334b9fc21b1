// velmora.products.products (stand-in): conversions of finished products.
#include <nanobind/stl/string.h>

#include "glue/glue.hpp"
#include "platform/products.hpp"

namespace nb = nanobind;
using namespace nb::literals;

VELMORA_MODULE(products, m) {
  velmora::glue::init_module(m);
  // The GeoTIFF at `path` made a Cloud-Optimised GeoTIFF in place; `progress(text)` gets
  // its lines. True when done; false leaves the file as it was.
  m.def(
      "to_cog",
      [](nb::handle path, const std::string& resampling, nb::handle progress) {
        std::string p = nb::cast<std::string>(nb::module_::import_("os").attr("fspath")(path));
        nb::object cb = nb::borrow(progress);
        velmora::Progress pr;
        if (!cb.is_none())
          pr = [cb](const std::string& line) {
            nb::gil_scoped_acquire gil;
            cb(line);
          };
        return velmora::glue::nogil([&] { return velmora::products::to_cog(p, resampling, pr); });
      },
      "path"_a, "resampling"_a = "AVERAGE", "progress"_a.none() = nb::none());
  // For the report: (PNG bytes, width, height, source width, source height, geotransform, CRS WKT).
  m.def(
      "_thumbnail",
      [](nb::handle path, int max_side) {
        std::string p = nb::cast<std::string>(nb::module_::import_("os").attr("fspath")(path));
        auto t = velmora::glue::nogil([&] { return velmora::products::thumbnail(p, max_side); });
        return nb::make_tuple(
            nb::bytes(t.png.data(), t.png.size()), t.width, t.height, t.src_width, t.src_height,
            nb::make_tuple(t.geo[0], t.geo[1], t.geo[2], t.geo[3], t.geo[4], t.geo[5]),
            nb::str(t.crs_wkt.c_str(), t.crs_wkt.size()));
      },
      "path"_a, "max_side"_a = 800);
}
