#pragma once
// Control points and their image marks between the host's records and the engine: a point
// is a mapping with name, x, y, z and kind; a mark a four-item sequence (image, point
// name, column, row).
#include <nanobind/nanobind.h>

#include <vector>

#include "photo/drimble/tables.hpp"

namespace velmora::glue {
namespace nb = nanobind;

// Each mapping read in the order x, y, z, name, kind (only x, y when `xy_only`).
std::vector<drimble::ControlPoint> control_points_from_py(nb::handle seq, bool xy_only = false);
// ValueError (the interpreter's text) unless each mark unpacks into exactly four values.
std::vector<drimble::ControlMark> control_marks_from_py(nb::handle seq);
// E, N, Z written into the caller's mappings for the points that got local coordinates
// (Z is the mapping's own z object).
void write_local(nb::handle seq, const std::vector<drimble::ControlPoint>& pts);

}  // namespace velmora::glue
