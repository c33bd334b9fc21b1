/*
 * Reads control points and marks into engine records, and writes computed local coordinates back
 * into the same mappings. write_local matches by position alone, so it needs the sequence in the
 * order control_points_from_py read it.
 */
#include "glue/convert/control.hpp"

#include <nanobind/stl/string.h>

#include <string>

#include "glue/convert/sequence.hpp"
#include "glue/glue.hpp"

namespace velmora::glue {

namespace {

// Goes through Python's float conversion, so integers and numpy scalars are accepted as well as
// floats.
double real(nb::handle v) { return nb::cast<double>(nb::float_(v)); }

}  // namespace

std::vector<drimble::ControlPoint> control_points_from_py(nb::handle seq, bool xy_only) {
  std::vector<drimble::ControlPoint> out;
  for (nb::handle o : seq) {
    drimble::ControlPoint p;
    p.x = real(o["x"]);
    p.y = real(o["y"]);
    if (!xy_only) {
      p.z = real(o["z"]);
      p.name = str_text(o["name"]);
      p.kind = str_text(o["kind"]);
    }
    out.push_back(std::move(p));
  }
  return out;
}

std::vector<drimble::ControlMark> control_marks_from_py(nb::handle seq) {
  std::vector<drimble::ControlMark> out;
  for (nb::handle m : seq) {
    nb::list t = unpack(m, 4);
    out.push_back({str_text(t[0]), str_text(t[1]), real(t[2]), real(t[3])});
  }
  return out;
}

void write_local(nb::handle seq, const std::vector<drimble::ControlPoint>& pts) {
  size_t i = 0;
  for (nb::handle o : seq) {
    if (i >= pts.size()) break;
    // The index moves on for each mapping, also for a point skipped below, which keeps later
    // points paired with their own mappings.
    const drimble::ControlPoint& p = pts[i++];
    if (!p.local) continue;
    o["E"] = nb::float_(p.E);
    o["N"] = nb::float_(p.N);
    o["Z"] = o["z"];
  }
}

}  // namespace velmora::glue
