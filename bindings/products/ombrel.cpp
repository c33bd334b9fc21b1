// velmora.products.ombrel (stand-in): the dense cloud's LAS writer.
#include <nanobind/ndarray.h>
#include <nanobind/stl/string.h>

#include "base/errors.hpp"
#include "glue/convert/arrays.hpp"
#include "glue/convert/records.hpp"
#include "glue/glue.hpp"
#include "platform/ombrel/ombrel.hpp"

namespace nb = nanobind;
namespace glue = velmora::glue;
using namespace nb::literals;

// Adds one function to the Python module that writes coloured points to a LAS file and returns the
// size in bytes. Points become contiguous float64 and colours contiguous uint8 while the
// interpreter lock is held, then the shapes and counts are checked. Only plain pointers, numbers
// and a string reach the engine's writer, which runs inside nogil.
VELMORA_MODULE(ombrel, m) {
  glue::init_module(m);
  m.attr("__doc__") = "Ghi dam may diem mau ra LAS 1.4 (dinh dang diem 7, he toa do WKT).";
  m.def(
      "write_las_points",
      [](nb::handle P, nb::handle rgb, nb::handle epsg, nb::handle path) {
        nb::object np = nb::module_::import_("numpy");
        nb::object p = glue::contiguous(P, "float64");
        // astype converts the values without scaling, so colours must already be in 0..255: a
        // fraction such as 0.5 becomes 0.
        nb::object c = glue::contiguous(np.attr("asarray")(rgb).attr("astype")("uint8"), "uint8");
        auto pa = nb::cast<nb::ndarray<const double, nb::c_contig>>(p);
        auto ca = nb::cast<nb::ndarray<const std::uint8_t, nb::c_contig>>(c);
        // An empty array passes whatever its shape and counts as zero points.
        if (!(pa.ndim() == 2 && pa.shape(1) == 3) && pa.size() != 0)
          throw velmora::ValueError("points must be an (n, 3) array");
        if (!(ca.ndim() == 2 && ca.shape(1) == 3) && ca.size() != 0)
          throw velmora::ValueError("colours must be an (n, 3) array");
        const long long e = glue::py_index(epsg);
        const std::string out = glue::fs_path(path);
        const size_t n = pa.size() / 3;
        // With 10 points and 9 colours n is 10, and 27 != 30 raises the error.
        if (pa.size() != 3 * n || ca.size() != 3 * n)
          throw velmora::ValueError("points and colours must both be n x 3 (" + std::to_string(pa.size() / 3) +
                                    " points, " + std::to_string(ca.size() / 3) + " colours)");
        // The arrays are read in place: p and c hold them until the write returns.
        return glue::nogil([&] { return velmora::ombrel::write_las_points(pa.data(), ca.data(), n, e, out); });
      },
      "P"_a, "rgb"_a, "epsg"_a, "path"_a,
      "Ghi cac diem (toa do the gioi) va mau RGB ra tep LAS; tra ve so byte.");
}
