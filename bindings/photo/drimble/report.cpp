// Summary lines and the three report files.
#include <nanobind/stl/string.h>

#include "photo/drimble/convert.hpp"
#include "photo/drimble/report.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace velmora::drimble_py {

namespace {
// None and anything Python counts as false, such as an empty dict, are treated as no entry.
bool empty_entry(nb::handle v) { return v.is_none() || PyObject_IsTrue(v.ptr()) == 0; }

std::optional<dr::RmsView> rms_view(nb::handle v) {
  if (empty_entry(v)) return std::nullopt;
  return dr::RmsView{text(v["n"]),      as_double(v["E"]), as_double(v["N"]),
                     as_double(v["H"]), as_double(v["Z"]), as_double(v["T"])};
}

// Reads back the dict that report_to_py() builds, or any mapping with the same keys. Counts are
// taken as text, while measures go through float(). A missing key raises, except for loo and note,
// which are fetched with get().
dr::ReportView view_from_py(nb::handle rep) {
  dr::ReportView r;
  r.crs = text(rep["crs"]);
  r.how = text(rep["how"]);
  r.n_drimble = text(rep["n_drimble"]);
  nb::object shift = rep["shift"];
  for (int i = 0; i < 3; ++i) r.shift[size_t(i)] = as_double(shift[nb::int_(i)]);
  r.yaw_deg = as_double(rep["yaw_deg"]);
  r.scale = as_double(rep["scale"]);
  r.drimble = rms_view(rep["drimble"]);
  r.check = rms_view(rep["check"]);
  nb::object loo = rep.attr("get")("loo");
  if (!empty_entry(loo))
    r.loo = dr::LooView{text(loo["n"]), text(loo["worst"]), as_double(loo["H_med"]),
                        as_double(loo["H_max"])};
  for (nb::handle w : rep["warnings"]) r.warnings.push_back(text(w));
  for (nb::handle row : rep["rows"]) {
    dr::RowView v;
    v.name = text(row["name"]);
    v.kind = text(row["kind"]);
    v.n_img = text(row["n_img"]);
    nb::object note = row.attr("get")("note");
    v.note = note.is_none() ? "" : text(note);
    // Rows of marks that were not triangulated have no dE and keep has_d as it was built. Once dE
    // is present the other five values are required, and a missing one raises.
    if (PySequence_Contains(row.ptr(), nb::str("dE").ptr()) == 1) {
      v.has_d = true;
      v.dE = as_double(row["dE"]), v.dN = as_double(row["dN"]), v.dZ = as_double(row["dZ"]);
      v.dH = as_double(row["dH"]), v.d3 = as_double(row["d3"]), v.px = as_double(row["px"]);
    }
    r.rows.push_back(std::move(v));
  }
  return r;
}
}  // namespace

void bind_report(nb::module_& m) {
  m.def(
      "summary_text",
      [](nb::handle rep) {
        nb::list out;
        for (const auto& l : dr::summary_text(view_from_py(rep))) out.append(str_py(l));
        return out;
      },
      "rep"_a);
  m.def(
      "write_report",
      [](nb::handle rep, nb::handle base) {
        std::string b = fs_path(base);
        // The returned paths are not used here. The call stands before the report is converted, so
        // an error from it comes ahead of one from a malformed report.
        dr::report_paths(b);
        dr::ReportView v = view_from_py(rep);
        nb::object json = nb::module_::import_("json");
        // The JSON text is made from the caller's dict, not from the view, so it also carries
        // entries the view drops, such as per and loo_h. It needs the GIL and is therefore
        // finished before write_report() runs without it.
        std::string js = text(json.attr("dumps")(rep, "indent"_a = 1, "ensure_ascii"_a = false));
        std::string html = glue::nogil([&] { return dr::write_report(v, b, js); });
        return nb::module_::import_("pathlib").attr("Path")(str_py(html));
      },
      "rep"_a, "base"_a);
}

}  // namespace velmora::drimble_py
