// run_fennik and the functions around it: the checkpoint functions `_ba_save` and
// `_ba_load`, the archive "fennik.npz" and the command line. run_fennik converts its
// arguments, builds the host, runs the engine's driver without the interpreter lock and
// turns its result record into the ordered dictionary.
#include <nanobind/stl/optional.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/errors.hpp"
#include "base/npz.hpp"
#include "binding.hpp"
#include "glue/convert/arrays.hpp"
#include "glue/convert/features.hpp"
#include "glue/convert/records.hpp"
#include "glue/convert/scene.hpp"
#include "glue/glue.hpp"
#include "glue/host.hpp"
#include "glue/npy.hpp"
#include "photo/brasken/brasken_meta.hpp"
#include "photo/fennik/archive.hpp"
#include "photo/fennik/driver.hpp"

namespace velmora::fennik_py {
namespace {

namespace glue = velmora::glue;
namespace fk = velmora::fennik;
using namespace nb::literals;

nb::object np() { return nb::module_::import_("numpy"); }
nb::object builtins() { return nb::module_::import_("builtins"); }
nb::object mod_attr(const char* name) { return nb::borrow(module()).attr(name); }

double as_float(nb::handle v) { return nb::cast<double>(builtins().attr("float")(v)); }
long long as_int(nb::handle v) { return nb::cast<long long>(builtins().attr("int")(v)); }
nb::object pystr(const std::string& s) { return nb::str(s.c_str(), s.size()); }

std::vector<double> doubles_of(nb::handle a) {
  return a.is_none() ? std::vector<double>() : glue::doubles(a);
}
std::vector<long long> ints_of(nb::handle a) {
  if (a.is_none()) return {};
  std::vector<std::int64_t> v = glue::int64s(a, true);
  return std::vector<long long>(v.begin(), v.end());
}
using glue::rows_of;
nb::object f64(std::vector<double> v, std::initializer_list<size_t> shape) {
  return glue::vec_to_numpy(std::move(v), shape);
}

// ---------------------------------------------------------------- result dictionary

// The archive's arrays, with the paths as a list and the counts, figures and flags as
// Python numbers.
nb::dict result_dict(const fk::Result& r) {
  nb::dict d = glue::npz_to_dict(fk::result_archive(r));
  nb::list paths;
  for (const velmora::scene::Camera& c : r.scene.cameras) paths.append(pystr(c.path));
  d["epsg"] = nb::int_(r.scene.epsg);
  d["paths"] = paths;
  d["sf"] = nb::float_(r.sf);
  d["uncalibrated"] = nb::bool_(r.uncalibrated);
  d["n_tracks_ba"] = nb::int_(r.n_tracks_ba);
  d["n_points"] = nb::int_(r.n_points);
  d["thr_adaptive"] = nb::float_(r.thr_adaptive);
  d["err_rms"] = nb::float_(r.err_rms);
  d["err_med"] = nb::float_(r.err_med);
  d["drimble_ba_dz"] = nb::float_(r.drimble_ba_dz);
  return d;
}

// ---------------------------------------------------------------- archive

// One entry of a result dictionary as the array the archive stores, converted as the
// engine says (numbers by numpy's cast within their kind).
velmora::NpyArray archive_entry(nb::handle value, size_t i) {
  nb::object arr = np().attr("asarray")(value);
  nb::object dt = arr.attr("dtype");
  const bool objects = glue::py_truth(dt.attr("hasobject"));
  const char kind = objects ? 'O' : nb::cast<std::string>(dt.attr("kind")).at(0);
  const fk::EntryConversion c = fk::result_entry_conversion(
      i, kind, objects ? 0 : nb::cast<size_t>(arr.attr("size")), objects);
  nb::str dtype(c.dtype.c_str());
  if (c.how == fk::EntryConversion::EmptyText)
    arr = np().attr("empty")(arr.attr("shape"), "dtype"_a = dtype);
  else if (c.how == fk::EntryConversion::Cast)
    arr = arr.attr("astype")(dtype, "casting"_a = "same_kind", "copy"_a = false);
  return glue::numpy_to_npy(arr);
}

std::string save_archive(nb::handle result, const std::string& out) {
  fk::check_result_size(nb::len(result));
  velmora::NpzArchive a;
  for (size_t i = 0; i < fk::kResultKeys.size(); ++i)
    a.emplace_back(fk::kResultKeys[i], archive_entry(result[fk::kResultKeys[i]], i));
  return glue::nogil([&] { return fk::write_result_archive(out, a); });
}

// ---------------------------------------------------------------- checkpoint functions

void ba_save(nb::handle ck, const std::string& key, int phase, nb::handle cam, double sf,
             nb::handle k, nb::handle tracks, nb::handle rng, nb::handle extra) {
  const fk::Settings S = read_settings();
  fk::BaCheckpoint c;
  c.key = key;
  c.phase = phase;
  c.cam = rows_of<6>(cam);
  c.sf = sf;
  c.k = doubles_of(k);
  c.tracks = glue::tracks_from_py(tracks);
  c.rng = glue::PyRandom(rng).state();
  // The named parts, converted by their kind; unknown names are refused as they come.
  std::map<std::string, fk::BaPart> parts;
  for (nb::handle kv : extra.attr("items")()) {
    const std::string name = nb::cast<std::string>(kv[0]);
    nb::object v = kv[1];
    if (v.is_none()) continue;
    const fk::BaPartKind kind = fk::ba_part_kind(name);
    fk::BaPart& p = parts[name];
    switch (kind) {
      case fk::BaPartKind::Int:
        p.i = as_int(v);
        break;
      case fk::BaPartKind::Float:
        p.f = as_float(v);
        break;
      case fk::BaPartKind::Doubles:
        p.doubles = doubles_of(v);
        break;
      case fk::BaPartKind::Ints:
        p.ints = ints_of(v);
        break;
      case fk::BaPartKind::Rows:
        p.rows = rows_of<3>(v);
        break;
    }
  }
  fk::set_ba_parts(c, parts);
  glue::PyCheckpoint store(ck, mod_attr("resume"));
  fk::save_ba(store, S.BA_CK, c, S.BA_STEPS);
}

// The stored checkpoint as a dictionary: the stored arrays, with "tracks" added and
// "phase", "sf", "k", "rng" as plain values; None when nothing usable is stored.
nb::object ba_load(nb::handle ck, const std::string& key) {
  const fk::Settings S = read_settings();
  glue::PyCheckpoint store(ck, mod_attr("resume"));
  glue::PyRandom probe{nb::none()};
  velmora::NpzArchive raw;
  std::optional<fk::BaCheckpoint> c = fk::load_ba(store, S.BA_CK, key, 0, &probe, &raw);
  if (!c) return nb::none();
  nb::dict out = glue::npz_to_dict(std::move(raw));
  out["tracks"] = glue::tracks_to_py(c->tracks);
  out["phase"] = nb::int_(c->phase);
  out["sf"] = nb::float_(c->sf);
  nb::list k;
  for (double v : c->k) k.append(nb::float_(v));
  out["k"] = nb::tuple(k);
  out["rng"] = nb::module_::import_("json").attr("loads")(pystr(c->rng));
  return out;
}

// ---------------------------------------------------------------- services

// The Python objects of one run, kept so that a replaced step gets the very objects an
// earlier replaced step returned, and made from the engine's values otherwise.
struct RunObjects {
  nb::list files;
  nb::object progress, ck;
  std::optional<nb::list> metas;
  std::vector<brasken::MetaRecord> meta_records;
  nb::object cams, feats, pairs, matches;
  std::vector<nb::object> keep;  // arrays the engine reads in place

  nb::object metas_py(const std::vector<brasken::MetaRecord>& recs) {
    if (metas) return *metas;
    nb::object cls = nb::module_::import_("velmora.photo.brasken").attr("Meta");
    nb::list out;
    for (const auto& r : recs) out.append(glue::meta_to_py(r, cls, pystr(r.path)));
    metas = out;
    return out;
  }
  nb::object cams_py(const std::vector<velmora::scene::Camera>& cs,
                     const std::vector<brasken::MetaRecord>& recs) {
    if (cams.is_valid()) return cams;
    nb::object metas_l = metas_py(recs);
    nb::object cls = mod_attr("Cam");
    nb::list out;
    for (size_t i = 0; i < cs.size(); ++i) out.append(glue::camera_to_py(cs[i], cls, metas_l[i]));
    cams = out;
    return cams;
  }
  nb::object feats_py(const std::vector<fk::ImageFeatures>& f) {
    if (!feats.is_valid()) feats = glue::features_list_to_py(f);
    return feats;
  }
  nb::object pairs_py(const std::vector<fk::Pair>& p) {
    if (!pairs.is_valid()) pairs = glue::pairs_to_py(p);
    return pairs;
  }
  nb::object matches_py(const fk::PairMatches& m) {
    if (!matches.is_valid()) matches = glue::matches_to_py(m);
    return matches;
  }
};

// The run on this thread whose objects the wrappers use.
RunObjects*& current_run() {
  thread_local RunObjects* p = nullptr;
  return p;
}

// Puts into `slot` the call of a host's replacement `fn`: counted, under the interpreter
// lock, with the objects of the current run.
template <class R, class... A, class F>
void replaced(std::function<R(A...)>& slot, nb::handle fn, F body) {
  slot = [f = glue::PyRef(fn), body](A... a) -> R {
    return glue::hosted([&]() -> R { return body(*current_run(), f.get(), a...); });
  };
}

// fennik's replaceable steps. Each wrapper enters the interpreter; a run that replaces
// nothing installs none.
glue::Services<fk::Services>& services() {
  using S = fk::Services;
  using Cams = std::vector<velmora::scene::Camera>;
  using Feats = std::vector<fk::ImageFeatures>;
  using Metas = std::vector<brasken::MetaRecord>;
  static glue::Services<S>* table = nullptr;  // lives as long as the module
  if (table) return *table;
  std::vector<glue::Services<S>::Entry> e = {
      {"g.lower_priority",
       [](S& t, nb::handle fn) {
         replaced(t.lower_priority, fn, [](RunObjects&, nb::handle f) { f(); });
       }},
      {"g.read_meta",
       [](S& t, nb::handle fn) {
         replaced(t.read_meta, fn, [](RunObjects& o, nb::handle f, size_t i, const fk::InputFile&) {
           if (!o.metas) o.metas = nb::list();
           nb::object m = f(o.files[i]);
           if (m.is_none()) return std::optional<brasken::MetaRecord>();
           o.metas->append(m);
           return std::optional<brasken::MetaRecord>(glue::meta_from_py(m));
         });
       }},
      {"build_cams",
       [](S& t, nb::handle fn) {
         replaced(t.build_cams, fn, [](RunObjects& o, nb::handle f, const Metas& metas) {
           nb::object built = f(o.metas_py(metas));
           velmora::scene::Reconstruction set;
           o.cams = built[0];
           set.cameras = glue::cameras_from_py(o.cams);
           std::vector<double> org = doubles_of(built[1]);
           if (org.size() != 2)
             throw velmora::ValueError("build_cams gave an origin without two values");
           set.origin = {org[0], org[1]};
           set.epsg = (int)as_int(built[2]);
           return set;
         });
       }},
      {"extract_features",
       [](S& t, nb::handle fn) {
         replaced(t.extract_features, fn,
                  [](RunObjects& o, nb::handle f, const Cams& cams, const Metas& metas) {
                    o.feats = f(o.cams_py(cams, metas), "progress"_a = o.progress, "ck"_a = o.ck);
                    return glue::features_list_from_py(o.feats, o.keep);
                  });
       }},
      {"candidate_pairs",
       [](S& t, nb::handle fn) {
         replaced(t.candidate_pairs, fn, [](RunObjects& o, nb::handle f, const Cams& cams) {
           o.pairs = f(o.cams_py(cams, o.meta_records));
           return glue::pairs_from_py(o.pairs);
         });
       }},
      {"match_all",
       [](S& t, nb::handle fn) {
         replaced(t.match_all, fn,
                  [](RunObjects& o, nb::handle f, const Feats& feats,
                     const std::vector<fk::Pair>& pairs, const std::optional<std::string>& key) {
                    nb::object k = key ? pystr(*key) : nb::none();
                    o.matches = f(o.feats_py(feats), o.pairs_py(pairs), o.progress, "ck"_a = o.ck,
                                  "key"_a = k);
                    return glue::matches_from_py(o.matches);
                  });
       }},
      {"build_tracks",
       [](S& t, nb::handle fn) {
         replaced(t.build_tracks, fn,
                  [](RunObjects& o, nb::handle f, const fk::PairMatches& m, int n,
                     const Feats& feats) {
                    return glue::tracks_from_py(f(o.matches_py(m), n, o.feats_py(feats)));
                  });
       }},
      {"_explain_failure",
       [](S& t, nb::handle fn) {
         replaced(t.explain_failure, fn,
                  [](RunObjects& o, nb::handle f, const Cams& cams, const Feats& feats,
                     const std::vector<fk::Pair>& pairs, const fk::PairMatches& m) {
                    nb::object txt = f(o.cams_py(cams, o.meta_records), o.feats_py(feats),
                                       o.pairs_py(pairs), o.matches_py(m));
                    return nb::cast<std::string>(nb::str(txt));
                  });
       }},
  };
  table = new glue::Services<S>(module(), std::move(e));
  return *table;
}

long long cpu_count() {
  nb::object n = nb::module_::import_("os").attr("cpu_count")();
  return n.is_none() ? 0 : nb::cast<long long>(n);
}

// Makes `objs` the current run's objects for its lifetime.
struct CurrentRun {
  RunObjects* outer = current_run();
  explicit CurrentRun(RunObjects& objs) { current_run() = &objs; }
  ~CurrentRun() { current_run() = outer; }
};

nb::dict run_fennik(nb::handle files, nb::handle progress, nb::handle max_points, nb::handle seed,
                    nb::handle robust, nb::handle drimble, nb::handle ck, nb::handle cancel,
                    nb::handle lidar) {
  fk::RunInput in;
  in.has_control = !drimble.is_none() && glue::py_truth(drimble);
  in.has_lidar = !lidar.is_none() && glue::py_truth(lidar);
  in.max_points = as_int(max_points);
  try {
    in.seed = glue::fp_of(seed);
  } catch (const velmora::TypeError&) {
    in.seed_fingerprinted = false;  // only a run with a checkpoint needs it
  }
  in.robust = glue::py_truth(robust);

  RunObjects objs;
  objs.progress = progress.is_none() ? builtins().attr("print") : nb::borrow(progress);
  objs.ck = nb::borrow(ck);
  if (in.max_points >= 0) {
    objs.files = nb::list(files);
    for (nb::handle p : objs.files)
      in.files.push_back({glue::fs_path(p), nb::cast<std::string>(nb::str(p))});
  }

  glue::PyHost py(objs.progress, cancel, np().attr("random").attr("default_rng")(seed), ck,
                  mod_attr("resume"));
  fk::DriverHost host;
  py.fill(host);
  nb::object ck_obj = nb::borrow(ck);
  if (!ck.is_none()) {
    host.feature_store = [ck_obj](const std::vector<std::string>& paths) {
      nb::gil_scoped_acquire gil;
      return feature_store(ck_obj, paths);
    };
    host.match_store = [ck_obj](const std::optional<std::string>& key) {
      nb::gil_scoped_acquire gil;
      return match_store(ck_obj, key ? pystr(*key) : nb::none());
    };
  }
  host.footprints = [](const std::vector<velmora::scene::Camera>& cams) {
    return footprints(cams);
  };

  fk::DriverSettings ds;
  ds.fennik = read_settings();
  ds.brasken = velmora::brasken_py::feature_settings();
  ds.footprint.FAR_RANGE = footprint_far_range();
  ds.cpu_count = cpu_count();
  if (in.has_control) fill_control(host, ds, drimble);
  if (in.has_lidar) fill_lidar(in, host, lidar);

  fk::Services svc = fk::engine_services(host, ds);
  services().apply(svc);
  // A replaced later step may need the photographs' records as Python objects.
  svc.build_cams = [inner = svc.build_cams, &objs](const std::vector<brasken::MetaRecord>& metas) {
    objs.meta_records = metas;
    return inner(metas);
  };
  fk::RunFacts facts;
  fk::Result r;
  {
    CurrentRun current(objs);
    r = glue::nogil([&] { return fk::run_fennik(in, host, svc, ds, &facts); });
  }
  publish_summaries(facts.last_drimble, facts.last_hctl);
  return result_dict(r);
}

}  // namespace

void bind_driver(nb::module_& m) {
  m.def(
      "save_archive",
      [](nb::handle result, nb::handle out) {
        return glue::fs_decode(save_archive(result, glue::fs_path(out)));
      },
      "result"_a, "out"_a);

  // The command line: parsed by argparse in the interpreter, so usage, help and exit
  // status 2 are Python's own.
  m.def(
      "main",
      [](nb::handle argv) {
        nb::object cli = nb::module_::import_("velmora.photo._fennik_cli");
        return cli.attr("main")(argv, "module"_a = nb::borrow(module()));
      },
      "argv"_a.none() = nb::none());

  m.def(
      "_ba_save",
      [](nb::handle ck, const std::string& key, int phase, nb::handle cam, double sf, nb::handle k,
         nb::handle tracks, nb::handle rng,
         nb::kwargs extra) { ba_save(ck, key, phase, cam, sf, k, tracks, rng, extra); },
      "ck"_a, "key"_a, "phase"_a, "cam"_a, "sf"_a, "k"_a, "tracks"_a, "rng"_a, "extra"_a);
  m.def("_ba_load", &ba_load, "ck"_a, "key"_a);

  nb::object print = builtins().attr("print");
  // The replaceable steps as they stand at import, once every one is defined.
  services();

  m.def("run_fennik", &run_fennik, "files"_a, "progress"_a.none() = print, "max_points"_a = 30000,
        "seed"_a.none() = 0, "robust"_a = true, "drimble"_a.none() = nb::none(),
        "ck"_a.none() = nb::none(), "cancel"_a.none() = nb::none(), "lidar"_a.none() = nb::none());
}

}  // namespace velmora::fennik_py
