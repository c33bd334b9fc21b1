// The accuracy evaluation.
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>

#include <map>

#include "photo/drimble/convert.hpp"
#include "photo/drimble/evaluate.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace velmora::drimble_py {

namespace {
// An absent RMS becomes None, not a dict of zeros. rms_view() in the report binding reads the same
// keys back and maps None to an empty optional, so a key renamed here has to be renamed there as
// well.
nb::object rms_to_py(const std::optional<dr::Rms>& r) {
  if (!r) return nb::none();
  nb::dict d;
  d["n"] = nb::int_(r->n);
  d["E"] = nb::float_(r->E);
  d["N"] = nb::float_(r->N);
  d["H"] = nb::float_(r->H);
  d["Z"] = nb::float_(r->Z);
  d["T"] = nb::float_(r->T);
  return d;
}

nb::dict report_to_py(const dr::Report& r) {
  // One text object per photograph name, shared by every per-mark entry.
  std::map<std::string, nb::str> names;
  auto name_of = [&](const std::string& n) {
    auto it = names.find(n);
    if (it == names.end()) it = names.emplace(n, str_py(n)).first;
    return it->second;
  };
  nb::dict d;
  d["crs"] = str_py(r.crs);
  d["how"] = str_py(r.how);
  d["scale"] = nb::float_(r.scale);
  d["yaw_deg"] = nb::float_(r.yaw_deg);
  nb::list shift;
  for (double v : r.shift) shift.append(nb::float_(v));
  d["shift"] = shift;
  d["n_drimble"] = nb::int_(r.n_drimble);
  d["drimble"] = rms_to_py(r.drimble);
  d["check"] = rms_to_py(r.check);
  nb::list rows;
  for (const auto& w : r.rows) {
    nb::dict x;
    x["name"] = str_py(w.name);
    x["kind"] = str_py(w.kind);
    x["n_img"] = nb::int_(w.n_img);
    // The residual keys are added as a group for a triangulated mark and left out otherwise.
    // view_from_py() takes the presence of dE as the sign that the other five can be read, so they
    // must stay together.
    if (w.tri) {
      x["dE"] = nb::float_(w.dE);
      x["dN"] = nb::float_(w.dN);
      x["dZ"] = nb::float_(w.dZ);
      x["dH"] = nb::float_(w.dH);
      x["d3"] = nb::float_(w.d3);
      x["px"] = nb::float_(w.px);
    }
    x["note"] = str_py(w.note);
    if (w.tri) {
      nb::list per;
      for (const auto& [name, e] : w.per) per.append(nb::make_tuple(name_of(name), nb::float_(e)));
      x["per"] = per;
      if (w.has_loo) {
        x["loo_h"] = nb::float_(w.loo_h);
        x["loo_z"] = nb::float_(w.loo_z);
      }
    }
    rows.append(x);
  }
  d["rows"] = rows;
  nb::list warnings;
  for (const auto& w : r.warnings) warnings.append(str_py(w));
  d["warnings"] = warnings;
  // An absent loo leaves the key out of the dict altogether; view_from_py() asks for it with get()
  // and so accepts that.
  if (r.loo) {
    nb::dict l;
    l["n"] = nb::int_(r.loo->n);
    l["H_med"] = nb::float_(r.loo->H_med);
    l["H_max"] = nb::float_(r.loo->H_max);
    l["worst"] = str_py(r.loo->worst);
    d["loo"] = l;
  }
  return d;
}
}  // namespace

void bind_evaluate(nb::module_& m) {
  m.def(
      "evaluate",
      [](nb::handle fennik, nb::handle drimbles, nb::handle marks, nb::handle crs_spec,
         nb::handle progress, nb::handle apply) {
        const bool do_apply = PyObject_IsTrue(apply.ptr()) == 1;
        // The 3D points are asked for only when the transform will be applied, because the record
        // is then written back. The origin and epsg are read in both cases.
        dr::Record rec = record_from_py(fennik, do_apply, true);
        auto pts = points_from_py(drimbles);
        auto ms = marks_from_py(marks);
        dr::Settings s = settings();
        brasken::Settings bs = brasken_settings();
        Progress pr = glue::progress_fn(progress);
        dr::TargetCrs tc = target_crs();
        std::optional<std::string> crs_text = opt_text(crs_spec);
        dr::Report rep;
        try {
          rep = glue::nogil(
              [&] { return dr::evaluate(rec, pts, ms, crs_text, do_apply, s, bs, tc, pr); });
        } catch (...) {
          // pts is captured by reference, so the engine may have changed it before throwing.
          // Writing it back here as well keeps the caller's drimbles in step with what was done up
          // to the failure.
          write_local(drimbles, pts);
          throw;
        }
        write_local(drimbles, pts);
        // Placed after the try block, so the record is not written back when the evaluation
        // throws.
        if (do_apply) record_to_py(rec, fennik);
        return report_to_py(rep);
      },
      "fennik"_a, "drimbles"_a, "marks"_a, "crs_spec"_a.none() = "auto",
      "progress"_a.none() = nb::none(), "apply"_a.none() = true);
}

}  // namespace velmora::drimble_py
