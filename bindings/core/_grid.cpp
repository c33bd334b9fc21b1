// velmora.core._grid: the engine's grid filters as Python sees them, so that tests can
// hold them against scipy.ndimage.
#include <nanobind/nanobind.h>

#include "base/grid.hpp"
#include "glue/glue.hpp"

namespace nb = nanobind;
namespace glue = velmora::glue;
namespace grid = velmora::grid;
using namespace nb::literals;

namespace {

// Runs grid filters on numpy input and returns numpy results. Input first becomes a contiguous
// array, float32 for the grey filters and uint8 for the masks, and is then passed on as a cv::Mat
// view. The converted array stays in a local variable for the whole call, so the memory under the
// view remains valid. Border names and connectivity numbers are mapped to enums on the way.
nb::object np() { return nb::module_::import_("numpy"); }
// Copies only if the type or layout differs; otherwise the filter reads the caller's own memory.
// Converting to uint8 cuts fractions, so a mask value of 0.5 counts as 0.
nb::object as(nb::handle a, const char* dt) {
  return np().attr("ascontiguousarray")(a, "dtype"_a = dt);
}
grid::Border border(const std::string& mode) {
  if (mode == "reflect") return grid::Border::Reflect;
  if (mode == "nearest") return grid::Border::Nearest;
  throw velmora::ValueError("unknown border mode");
}
// Only 2 selects the square of 8 neighbours; every other number gives the cross of 4.
grid::Structure structure(int conn) {
  return conn == 2 ? grid::Structure::Square : grid::Structure::Cross;
}
// OpenCV has no bool matrix type, so the conversion is done in numpy, where any nonzero value
// becomes True.
nb::object as_bool(cv::Mat m) { return glue::mat_to_numpy(m).attr("astype")("bool"); }

}  // namespace

VELMORA_MODULE(_grid, m) {
  glue::init_module(m);
  m.def("grey_opening", [](nb::handle a, int k) {
    nb::object x = as(a, "float32");
    return glue::mat_to_numpy(grid::grey_opening(glue::mat_view(x), k));
  });
  m.def("uniform_filter", [](nb::handle a, int size, const std::string& mode) {
    nb::object x = as(a, "float32");
    return glue::mat_to_numpy(grid::uniform_filter(glue::mat_view(x), size, border(mode)));
  });
  m.def("median_filter", [](nb::handle a, int size, const std::string& mode) {
    nb::object x = as(a, "float32");
    return glue::mat_to_numpy(grid::median_filter(glue::mat_view(x), size, border(mode)));
  });
  m.def("label", [](nb::handle mask) {
    nb::object x = as(mask, "uint8");
    cv::Mat lab;
    // Must run before find_objects, which needs both the filled label matrix and the count.
    const int n = grid::label4(glue::mat_view(x), lab);
    nb::list boxes;
    // Boxes are half-open row and column ranges, ready for slicing: x = 2, y = 1, width 3 and
    // height 2 give (1, 3, 2, 5).
    for (const cv::Rect& r : grid::find_objects(lab, n))
      boxes.append(nb::make_tuple(r.y, r.y + r.height, r.x, r.x + r.width));
    return nb::make_tuple(glue::mat_to_numpy(lab), n, boxes);
  });
  m.def("binary_dilation", [](nb::handle mask, int it, int conn) {
    nb::object x = as(mask, "uint8");
    return as_bool(grid::binary_dilation(glue::mat_view(x), it, structure(conn)));
  });
  m.def("binary_opening", [](nb::handle mask, int it, int conn) {
    nb::object x = as(mask, "uint8");
    return as_bool(grid::binary_opening(glue::mat_view(x), it, structure(conn)));
  });
  m.def("edt", [](nb::handle mask) {
    nb::object x = as(mask, "uint8");
    cv::Mat d, r, c;
    grid::edt(glue::mat_view(x), d, &r, &c);
    return nb::make_tuple(glue::mat_to_numpy(d), glue::mat_to_numpy(r), glue::mat_to_numpy(c));
  });
}
