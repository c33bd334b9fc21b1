#pragma once
// Conversions of the control-point module: point dictionaries, mark tuples, the
// reconstruction record, the settings and the outside coordinate-system resolver.
#include <nanobind/nanobind.h>

#include <optional>
#include <string>
#include <vector>

#include "glue/convert/control.hpp"
#include "glue/glue.hpp"
#include "photo/brasken/settings.hpp"
#include "photo/drimble/crs.hpp"
#include "glue/convert/scene.hpp"
#include "photo/drimble/geometry.hpp"
#include "photo/drimble/settings.hpp"
#include "photo/drimble/tables.hpp"

namespace velmora::drimble_py {
namespace nb = nanobind;
namespace dr = velmora::drimble;

nb::handle module_ref();
// The module constants as they stand now.
dr::Settings settings();
brasken::Settings brasken_settings();

std::string fs_path(nb::handle path);
std::string text(nb::handle s);  // str(s) as UTF-8
using glue::str_py;
double as_double(nb::handle v);

// Points, marks and the local coordinates written back: glue/convert/control.hpp.
inline std::vector<dr::ControlPoint> points_from_py(nb::handle seq, bool xy_only = false) {
  return glue::control_points_from_py(seq, xy_only);
}
using glue::write_local;
nb::dict point_to_py(const dr::ControlPoint& p);
inline std::vector<dr::ControlMark> marks_from_py(nb::handle seq) {
  return glue::control_marks_from_py(seq);
}
nb::tuple mark_to_py(const dr::ControlMark& m);

std::optional<std::string> opt_text(nb::handle s);
std::array<double, 2> origin_from_py(nb::handle origin);

// `velmora.geodata.pelsor.target_crs`, looked up at each call; takes the interpreter lock.
dr::TargetCrs target_crs();

// The record's paths, R, C, f, K, and X, origin and epsg when asked.
dr::Record record_from_py(nb::handle rec, bool with_x, bool with_frame);
// Puts the moved C, R, X on the record as new arrays.
void record_to_py(const dr::Record& r, nb::handle rec);

// A brasken Meta record's lens fields (nothing for None or no dewarp data).
std::optional<brasken::MetaRecord> lens_from_py(nb::handle meta);

using glue::numpy;
nb::object f64_rows(const dr::Rows3& X);

void bind_tables(nb::module_& m);
void bind_crs(nb::module_& m);
void bind_geometry(nb::module_& m);
void bind_evaluate(nb::module_& m);
void bind_report(nb::module_& m);

}  // namespace velmora::drimble_py
