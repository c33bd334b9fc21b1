// load_fennik and drop_unregistered.
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include "glue/npy.hpp"
#include "photo/fennik/settings.hpp"
#include "photo/lumarch/common.hpp"
#include "photo/lumarch/record.hpp"

namespace velmora::lumarch_py {

using namespace nb::literals;

// Registers two functions that build and thin the Python record of a reconstruction. load_fennik
// reads a file in the engine without the interpreter lock, then fills a fresh Fennik object field
// by field. drop_unregistered changes a given record in place, cutting the per-photograph arrays
// and the path list with one mask so that index i keeps meaning the same photograph in all of
// them.
void bind_record(nb::module_& m) {
  m.def(
      "load_fennik",
      [](nb::handle path) {
        const std::string p = fs_path(path);
        // Settings are copied while the lock is held, because the load below runs without it.
        const lm::Settings s = settings();
        // The plausibility test belongs to the reconstruction module, loaded when first
        // needed; its load-time default of `far` applies.
        nb::module_::import_("velmora.photo.fennik");
        const double far = velmora::fennik::Settings{}.SANE_FAR;
        lm::LoadedRecord r =
            glue::nogil([&] { return lm::load_fennik(p, (double)s.MIN_CAM_OBS, far); });
        nb::object rec = module().attr("Fennik")();
        rec.attr("R") = glue::npy_to_numpy(std::move(r.R));
        rec.attr("C") = glue::npy_to_numpy(std::move(r.C));
        rec.attr("f") = glue::npy_to_numpy(std::move(r.f));
        rec.attr("K") = glue::npy_to_numpy(std::move(r.K));
        rec.attr("X") = glue::npy_to_numpy(std::move(r.X));
        rec.attr("origin") = glue::npy_to_numpy(std::move(r.origin));
        rec.attr("epsg") = nb::int_(r.epsg);
        nb::list paths;
        for (const auto& t : r.paths) paths.append(nb::str(t.c_str(), t.size()));
        rec.attr("paths") = paths;
        // The last three attributes are set only when the loader supplies them; otherwise the
        // object keeps whatever Fennik() gave it.
        if (r.k) rec.attr("k") = glue::npy_to_numpy(std::move(*r.k));
        if (r.dropped) rec.attr("dropped") = nb::cast(*r.dropped);
        if (r.n_far_dropped) rec.attr("n_far_dropped") = nb::int_(*r.n_far_dropped);
        return rec;
      },
      "path"_a);

  m.def(
      "drop_unregistered",
      [](nb::handle rec, nb::handle nobs, nb::handle min_obs) {
        const double mo = min_obs.is_none() ? (double)settings().MIN_CAM_OBS : py_float((min_obs));
        std::vector<std::string> paths;
        nb::list old = as_list(rec.attr("paths"));
        for (nb::handle p : old) paths.push_back(str_text((p)));
        const std::vector<double> counts = doubles(nobs);
        lm::DropPlan plan = lm::plan_drop(counts, paths, mo);
        // With nothing to drop the record is left untouched, including any `dropped` it already
        // carries.
        if (plan.dropped.empty()) return nb::list();
        std::vector<bool> keepv(plan.keep.begin(), plan.keep.end());
        nb::object keep = numpy().attr("array")(nb::cast(keepv), "dtype"_a = "bool");
        // A boolean index selects along the first axis: keep = [1, 0, 1] leaves entries 0 and 2 of
        // each array.
        for (const char* name : {"R", "C", "f", "K"})
          rec.attr(name) = numpy().attr("asarray")(rec.attr(name))[keep];
        nb::list kept;
        for (size_t i = 0; i < plan.keep.size(); ++i)
          if (plan.keep[i]) kept.append(old[i]);
        rec.attr("paths") = kept;
        nb::list dropped = nb::cast<nb::list>(nb::cast(plan.dropped));
        // The record and the caller share this one list, so changing the returned list changes the
        // record too.
        rec.attr("dropped") = dropped;
        return dropped;
      },
      "s"_a, "nobs"_a, "min_obs"_a.none() = nb::none());
}

}  // namespace velmora::lumarch_py
