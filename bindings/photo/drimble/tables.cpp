// Control-point tables, image-mark tables and the ODM ground-control list.
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>

#include "photo/drimble/convert.hpp"
#include "photo/drimble/text.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace velmora::drimble_py {

namespace {
nb::list strings(const std::vector<std::string>& v) {
  nb::list l;
  for (const auto& s : v) l.append(str_py(s));
  return l;
}

// A pixel value for ".2f": a number, never a text (format() refuses those).
double pixel(nb::handle v) {
  // as_double() would quietly parse "12.5", so text is refused first. The message follows the
  // wording Python gives for format("12.5", ".2f"), with the type's own name filled in.
  if (PyUnicode_Check(v.ptr()) || PyBytes_Check(v.ptr()) || !PyNumber_Check(v.ptr()))
    throw nb::value_error(("Unknown format code 'f' for object of type '" +
                           text(nb::handle((PyObject*)Py_TYPE(v.ptr())).attr("__name__")) + "'")
                              .c_str());
  return as_double(v);
}
}  // namespace

void bind_tables(nb::module_& m) {
  m.def(
      "_lines",
      [](nb::handle path) {
        // The path becomes a plain C++ string while the GIL is held. The work inside glue::nogil()
        // then touches no Python object, which is the rule for the other readers and writers here
        // too.
        std::string p = fs_path(path);
        return strings(glue::nogil([&] { return dr::kept_lines(p); }));
      },
      "path"_a);
  m.def(
      "_rows",
      [](nb::handle path) {
        std::string p = fs_path(path);
        auto rows = glue::nogil([&] { return dr::table_rows(p); });
        nb::list out;
        for (const auto& r : rows) out.append(strings(r));
        return out;
      },
      "path"_a);
  m.def(
      "_num",
      [](nb::handle s) -> nb::object {
        // text() turns None into the text "None" before num() sees it. An empty result from num()
        // is returned as None, so the caller can tell "not a number" from zero.
        auto v = dr::num(text(s));
        return v ? nb::object(nb::float_(*v)) : nb::none();
      },
      "s"_a.none());
  m.def(
      "read_drimble",
      [](nb::handle path) {
        std::string p = fs_path(path);
        dr::Settings s = settings();
        auto pts = glue::nogil([&] { return dr::read_drimble(p, s); });
        nb::list out;
        for (const auto& q : pts) out.append(point_to_py(q));
        return out;
      },
      "path"_a);
  m.def(
      "read_marks",
      [](nb::handle path) {
        std::string p = fs_path(path);
        auto marks = glue::nogil([&] { return dr::read_marks(p); });
        nb::list out;
        for (const auto& q : marks) out.append(mark_to_py(q));
        return out;
      },
      "path"_a);
  m.def(
      "sniff",
      [](nb::handle path) {
        std::string p = fs_path(path);
        dr::Settings s = settings();
        return glue::nogil([&] { return dr::sniff(p, s); });
      },
      "path"_a);
  m.def(
      "write_drimble",
      [](nb::handle path, nb::handle drimbles) {
        std::string p = fs_path(path);
        std::vector<dr::ControlPoint> pts;
        // The whole list is converted before write_drimble() is called, so an entry with a missing
        // key or a coordinate that is not a number raises before any writing starts. Extra keys in
        // an entry are ignored.
        for (nb::handle o : drimbles) {
          dr::ControlPoint q;
          q.name = text(o["name"]);
          q.x = as_double(o["x"]), q.y = as_double(o["y"]), q.z = as_double(o["z"]);
          q.kind = text(o["kind"]);
          pts.push_back(std::move(q));
        }
        glue::nogil([&] { dr::write_drimble(p, pts); });
      },
      "path"_a, "drimbles"_a);
  m.def(
      "write_marks",
      [](nb::handle path, nb::handle marks) {
        std::string p = fs_path(path);
        std::vector<dr::ControlMark> ms;
        // Marks are read by position as image, name, px, py, the order mark_to_py() produces, so
        // the output of read_marks() can be passed straight back in. The pixel values go through
        // pixel(), which is stricter than the as_double() used for control points.
        for (nb::handle o : marks)
          ms.push_back({text(o[nb::int_(0)]), text(o[nb::int_(1)]), pixel(o[nb::int_(2)]),
                        pixel(o[nb::int_(3)])});
        glue::nogil([&] { dr::write_marks(p, ms); });
      },
      "path"_a, "marks"_a);
  m.def(
      "read_odm_list",
      [](nb::handle path) {
        std::string p = fs_path(path);
        auto r = glue::nogil([&] { return dr::read_odm_list(p); });
        nb::list pts, marks;
        for (const auto& q : r.points) pts.append(point_to_py(q));
        for (const auto& q : r.marks) marks.append(mark_to_py(q));
        // The spec is optional in the parsed result. The tuple still has three members without it,
        // with None in the last place, so callers can unpack it unconditionally.
        return nb::make_tuple(pts, marks, r.spec ? nb::object(str_py(*r.spec)) : nb::none());
      },
      "path"_a);
}

}  // namespace velmora::drimble_py
