// Coverage side files and the re-crop after processing.
#include <nanobind/stl/optional.h>

#include "photo/cressin/cressin.hpp"
#include "photo/cressin/py_coverage.hpp"
#include "photo/cressin/recrop.hpp"
#include "photo/cressin/side_files.hpp"

namespace nb = nanobind;
namespace glue = velmora::glue;
namespace cr = velmora::cressin;
using velmora::raster::Raster;

namespace velmora::cressin_py {
using namespace nb::literals;

namespace {

// Gives Python the coverage side files of an ortho and the re-crop that follows processing. The
// larger calls share one pattern: paths, settings and lists are turned into C++ values first, the
// engine runs inside glue::nogil, and its result is converted to Python objects afterwards. Where
// the engine returns an empty optional, Python gets None. The underscore functions expose single
// raster steps of the re-crop, each working on paths.
nb::object info_dict(const cr::CoverageInfo& i) {
  nb::dict lost, use, d;
  // The numbered fields become dicts with integer keys, so lost2 is read in Python as
  // info["lost"][2].
  lost[nb::int_(2)] = i.lost2;
  lost[nb::int_(3)] = i.lost3;
  use[nb::int_(2)] = i.use2;
  use[nb::int_(3)] = i.use3;
  d["lost"] = lost;
  d["use"] = use;
  d["crop_run"] = i.crop_run;
  d["level"] = i.level;
  return d;
}

}  // namespace

void bind_files(nb::module_& m) {
  m.def(
      "coverage_path", [](nb::handle o) { return py_path(cr::coverage_path(path_text(o))); },
      "ortho"_a);
  m.def(
      "backup_dir", [](nb::handle o) { return py_path(cr::backup_dir(path_text(o))); }, "ortho"_a);

  m.def(
      "save_coverage",
      [](nb::handle cov, nb::handle ortho_path, nb::handle crop_run) -> nb::object {
        cr::Settings s = settings();
        std::string o = path_text(ortho_path);
        PyCoverage* pc = nullptr;
        std::vector<nb::object> keep;
        cr::Totals t;
        long long run = 0;
        // try_cast reports a foreign object by returning false instead of throwing. The extra test
        // of pc covers None, which can convert to a null pointer.
        bool usable = nb::try_cast(cov, pc) && pc;
        if (usable) {
          try {
            // views throws if a threshold key is missing or an array has the wrong type or is
            // read-only, and the conversion of crop_run can fail as well. Either failure makes the
            // coverage unusable rather than reaching the caller as an exception.
            t = pc->views(keep);
            run = nb::cast<long long>(nb::int_(crop_run));
          } catch (const nb::python_error&) {
            usable = false;
          } catch (const std::exception&) {
            usable = false;
          }
        }
        if (!usable) {  // what cannot be saved still clears the old backups
          cr::clear_backups(cr::backup_dir(o));
          (void)cr::coverage_path(o);
          return nb::none();
        }
        // The grid is copied, while t still points into the numpy arrays; keep holds those until
        // the save has finished.
        cr::BlockGrid g = pc->g;
        auto r = glue::nogil([&] { return cr::save_coverage(g, t, o, run, s); });
        if (!r) return nb::none();
        return glue::str_py(*r);
      },
      "cov"_a, "ortho_path"_a, "crop_run"_a = 0);

  m.def(
      "load_coverage",
      [](nb::handle ortho) -> nb::object {
        cr::Settings s = settings();
        std::string o = path_text(ortho);
        auto d = glue::nogil([&] { return cr::load_coverage(o, s); });
        if (!d) return nb::none();
        nb::dict frac, tags;
        // at() is asked for all three thresholds, so a loaded coverage must carry shares for 1, 2
        // and 3.
        for (int b : {1, 2, 3}) frac[nb::int_(b)] = glue::mat_to_numpy(d->frac.at(b));
        for (const auto& [k, v] : d->tags) tags[glue::str_py(k)] = glue::str_py(v);
        // Callers unpack by position: shares by threshold, transform, cell, tags.
        return nb::make_tuple(frac, affine(d->transform), d->cell, tags);
      },
      "ortho"_a);

  m.def(
      "coverage_info",
      [](nb::handle ortho) -> nb::object {
        std::string o = path_text(ortho);
        auto i = glue::nogil([&] { return cr::coverage_info(o); });
        return i ? info_dict(*i) : nb::none();
      },
      "ortho"_a);

  m.def(
      "weak_note",
      [](nb::handle ortho) -> nb::object {
        cr::Settings s = settings();
        std::string o = path_text(ortho);
        auto w = glue::nogil([&] { return cr::weak_note(o, s); });
        // One branch is cast to nb::object so that the string and None have a common type in the
        // conditional.
        return w ? nb::object(glue::str_py(*w)) : nb::none();
      },
      "ortho"_a);

  m.def(
      "recrop",
      [](nb::handle ortho, nb::handle rasters, long long level, nb::handle progress) {
        cr::Settings s = settings();
        std::string o = path_text(ortho);
        std::vector<std::optional<std::string>> list;
        for (nb::handle r : rasters) {
          // Python truthiness decides, so None and an empty string both become an empty entry. The
          // entry keeps its place: ["a.tif", None] gives a list of two whose second item is empty.
          if (!nb::cast<bool>(nb::bool_(r)))
            list.emplace_back();
          else
            list.emplace_back(path_text(r));
        }
        Progress pr = glue::progress_fn(progress);
        cr::RecropState st = glue::nogil([&] { return cr::recrop(o, list, level, pr, s); });
        // The state is plain C++ data, so the dict is built only here, once the engine call inside
        // nogil is over.
        nb::dict d;
        d["level"] = st.level;
        d["use"] = st.use;
        d["lost"] = st.lost;
        nb::list files;
        for (const auto& f : st.files) files.append(glue::str_py(f));
        d["files"] = files;
        return d;
      },
      "ortho"_a, "rasters"_a, "level"_a, "progress"_a = glue::print_fn());

  // The raster steps of the re-crop; `ds` is a raster path.
  m.def(
      "_band_of",
      [](nb::handle ds, std::string kind) {
        std::string p = path_text(ds);
        // The raster is a temporary, opened inside nogil and released when this expression ends,
        // so no handle to the file stays with Python.
        return glue::nogil([&] { return cr::band_of(Raster::open(p), kind); });
      },
      "ds"_a, "kind"_a);
  m.def(
      "_is_cog",
      [](nb::handle ds) {
        std::string p = path_text(ds);
        return glue::nogil([&] { return cr::is_cog(Raster::open(p)); });
      },
      "ds"_a);
  m.def(
      "_copy_band",
      [](nb::handle src, int band, nb::handle dst) {
        std::string a = path_text(src), b = path_text(dst);
        glue::nogil([&] { cr::copy_band(a, band, b); });
      },
      "src_path"_a, "band"_a, "dst_path"_a);
  m.def(
      "_restore_band",
      [](nb::handle bk, nb::handle dst, int band) {
        std::string a = path_text(bk), b = path_text(dst);
        // The band number comes last here, whereas copy_band takes it between the two paths.
        glue::nogil([&] { cr::restore_band(a, b, band); });
      },
      "bk_path"_a, "dst_path"_a, "band"_a);
  m.def(
      "_rewrite_cog",
      [](nb::handle path, std::string kind) {
        std::string p = path_text(path);
        glue::nogil([&] { cr::rewrite_cog(p, kind); });
      },
      "path"_a, "kind"_a);
}

}  // namespace velmora::cressin_py
