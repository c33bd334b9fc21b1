// run_fennik and the functions around it: the control points and height source of a run,
// the checkpoint functions `_ba_save` and `_ba_load`, the archive "fennik.npz" and the
// command line. run_fennik converts its
// arguments, builds the host, runs the engine's driver without the interpreter lock and
// turns its result record into the ordered dictionary.
#include <utility>

#include "base/npz.hpp"
#include "binding.hpp"
#include "glue/convert/control.hpp"
#include "glue/convert/crs.hpp"
#include "glue/convert/numpy.hpp"
#include "glue/laz.hpp"
#include "glue/npy.hpp"
#include "photo/brasken/brasken_meta.hpp"
#include "photo/drimble/settings_table.hpp"
#include "photo/fennik/archive.hpp"
#include "photo/fennik/driver.hpp"
#include "photo/fennik/driver_settings.hpp"
#include "photo/fennik/height_source.hpp"
#include "photo/fennik/same_values.hpp"

namespace velmora::fennik_py {
namespace {

using Feats = std::vector<fk::ImageFeatures>;
using Pairs = std::vector<fk::Pair>;
using Metas = std::vector<brasken::MetaRecord>;

// ---------------------------------------------------------------- archive

// One entry of a result dictionary as the array the archive stores, converted as the
// engine decides from the value's element type.
velmora::NpyArray archive_entry(nb::handle value, size_t i) {
  nb::object arr = glue::asarray(value);
  nb::object dt = arr.attr("dtype");
  const bool objects = glue::py_truth(dt.attr("hasobject"));
  const fk::EntryConversion c =
      objects ? fk::result_entry_conversion(i, 'O', 0, true)
              : fk::result_entry_conversion(i, nb::cast<std::string>(dt.attr("kind")).at(0),
                                            glue::dtype_name(arr), (size_t)glue::size(arr), false,
                                            glue::ndim(arr) == 0);
  if (c.how == fk::EntryConversion::EmptyText)
    arr = glue::numpy().attr("empty")(arr.attr("shape"), "dtype"_a = c.dtype);
  else if (c.how == fk::EntryConversion::Cast)
    arr = glue::astype(arr, c.dtype.c_str());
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
             nb::handle k, nb::handle tracks, nb::handle rng, nb::kwargs extra) {
  const fk::Settings S = read_settings();
  fk::BaCheckpoint c;
  c.key = key;
  c.phase = phase;
  c.cam = glue::rows_of<6>(cam);
  c.sf = sf;
  c.k = glue::doubles_or_none(k);
  c.tracks = glue::tracks_from_py(tracks);
  c.rng = glue::PyRandom(rng).state();
  fk::set_ba_parts(c, glue::ba_parts_from_py(extra));
  glue::PyCheckpoint store(ck, mod_attr("resume"));
  fk::save_ba(store, S, c);
}

// The stored checkpoint as a dictionary: the stored arrays, with "tracks" added and
// "phase", "sf", "k", "rng" as plain values; None when nothing usable is stored.
nb::object ba_load(nb::handle ck, const std::string& key) {
  const fk::Settings S = read_settings();
  glue::PyCheckpoint store(ck, mod_attr("resume"));
  glue::PyRandom probe{nb::none()};
  velmora::NpzArchive raw;
  std::optional<fk::BaCheckpoint> c = fk::load_ba(store, S, key, 0, &probe, &raw);
  if (!c) return nb::none();
  return glue::ba_checkpoint_to_py(*c, std::move(raw));
}

// ---------------------------------------------------------------- services

// The Python objects of one run: its arguments, and the objects of the values the host's
// replaced steps handed over (`kept`, with the values they stand for).
struct RunObjects {
  nb::list files;
  nb::object progress, ck;
  std::optional<nb::list> metas;
  Metas meta_records;  // as build_cams got them
  fk::HostObjects kept;
  std::vector<nb::object> keep;  // arrays the engine reads in place
};

// The object kept for `v`, else one made of it.
template <class T, class Make>
nb::object kept(fk::KeptObject<T>& k, const T& v, Make make) {
  return glue::from_opaque(k.get(v, [&](const T& x) { return glue::opaque(make(x)); }));
}
template <class T>
T keep(fk::KeptObject<T>& k, nb::handle obj, T v) {
  k.keep(glue::opaque(obj), v);
  return v;
}

// The run on this thread whose objects the wrappers use.
using Run = glue::Current<RunObjects>;

// The engine's arguments of a step as the run's Python objects.
nb::object py(RunObjects& o, const Metas&) {
  if (!o.metas)
    o.metas = glue::metas_to_py(o.meta_records,
                                nb::module_::import_("velmora.photo.brasken").attr("Meta"));
  return *o.metas;
}
nb::object py(RunObjects& o, const Cameras& cams) {
  return kept(o.kept.cams, cams, [&](const Cameras& cs) {
    return glue::cameras_to_py(cs, mod_attr("Cam"), py(o, o.meta_records));
  });
}
nb::object py(RunObjects& o, const Feats& f) {
  return kept(o.kept.feats, f, glue::features_list_to_py);
}
nb::object py(RunObjects& o, const Pairs& p) { return kept(o.kept.pairs, p, glue::pairs_to_py); }
nb::object py(RunObjects& o, const fk::PairMatches& m) {
  return kept(o.kept.matches, m, [](const fk::PairMatches& x) { return glue::matches_to_py(x); });
}
nb::object py(RunObjects& o, size_t file) { return o.files[file]; }
nb::object py(RunObjects&, const fk::InputFile& f) { return glue::str_py(f.text); }
nb::object py(RunObjects&, int n) { return nb::int_(n); }
nb::object py(RunObjects&, const std::optional<std::string>& s) {
  return s ? nb::object(glue::str_py(*s)) : nb::none();
}

// A replaced step's result as the engine's value; the run keeps the object for later steps.
void take(RunObjects&, nb::handle, void*) {}
std::optional<brasken::MetaRecord> take(RunObjects& o, nb::handle m,
                                        std::optional<brasken::MetaRecord>*) {
  if (!o.metas) o.metas = nb::list();
  if (m.is_none()) return std::nullopt;
  o.metas->append(m);
  return glue::meta_from_py(m);
}
velmora::scene::Reconstruction take(RunObjects& o, nb::handle built,
                                    velmora::scene::Reconstruction*) {
  velmora::scene::Reconstruction set = glue::built_cams_from_py(built);
  keep(o.kept.cams, built[0], set.cameras);
  return set;
}
Feats take(RunObjects& o, nb::handle r, Feats*) {
  return keep(o.kept.feats, r, glue::features_list_from_py(r, o.keep));
}
Pairs take(RunObjects& o, nb::handle r, Pairs*) {
  return keep(o.kept.pairs, r, glue::pairs_from_py(r));
}
fk::PairMatches take(RunObjects& o, nb::handle r, fk::PairMatches*) {
  return keep(o.kept.matches, r, glue::matches_from_py(r));
}
std::vector<fk::Track> take(RunObjects&, nb::handle r, std::vector<fk::Track>*) {
  return glue::tracks_from_py(r);
}
std::string take(RunObjects&, nb::handle r, std::string*) {
  return nb::cast<std::string>(nb::str(r));
}

// The row of step `M`: the host's replacement called by `call` with the current run's
// objects for the engine's arguments, its result read back.
template <auto M, class Call>
glue::StepEntry<M> step(const char* name, Call call) {
  using R = typename std::remove_reference_t<decltype(fk::Services().*M)>::result_type;
  return glue::step<M>(name, [call](nb::handle f, const auto&... a) -> R {
    RunObjects& o = Run::objects();
    return take(o, call(o, f, py(o, a)...), (R*)nullptr);
  });
}
// A replacement called with its arguments' objects in order.
template <auto M>
glue::StepEntry<M> step(const char* name) {
  return step<M>(name, [](RunObjects&, nb::handle f, const auto&... p) { return f(p...); });
}

// fennik's replaceable steps; a run that replaces nothing installs no wrapper.
glue::Services<fk::Services>& services() {
  using S = fk::Services;
  auto file_only = [](RunObjects&, nb::handle f, nb::object file, nb::object) { return f(file); };
  auto with_host = [](RunObjects& o, nb::handle f, nb::object cams, nb::object) {
    return f(cams, "progress"_a = o.progress, "ck"_a = o.ck);
  };
  auto matching = [](RunObjects& o, nb::handle f, nb::object feats, nb::object pairs,
                     nb::object key) {
    return f(feats, pairs, o.progress, "ck"_a = o.ck, "key"_a = key);
  };
  static auto* table = new glue::Services<S>(  // lives as long as the module
      module(), {step<&S::lower_priority>("g.lower_priority"),
                 step<&S::read_meta>("g.read_meta", file_only),
                 step<&S::build_cams>("build_cams"),
                 step<&S::extract_features>("extract_features", with_host),
                 step<&S::candidate_pairs>("candidate_pairs"),
                 step<&S::match_all>("match_all", matching),
                 step<&S::build_tracks>("build_tracks"),
                 step<&S::explain_failure>("_explain_failure")});
  return *table;
}

// ---------------------------------------------------------------- control and height source

// A Python error inside the preparation is an ordinary failure of it.
using glue::host_failure;

// The control-point side of a run given a true `drimble` argument: the host's
// ControlInput dictionary as the driver's records, the coordinate-system resolver of
// velmora.geodata.pelsor and the drimble module's constants.
void fill_control(fk::DriverHost& host, fk::DriverSettings& ds, nb::handle drimble) {
  // Loading the module is not part of the guarded preparation: its failure ends the run.
  nb::object mod = nb::module_::import_("velmora.photo.drimble");
  ds.drimble = drimble_py::settings_from_py(mod);
  nb::object input = nb::borrow(drimble);
  host.control_input = [input] {
    return host_failure([&] {
      nb::gil_scoped_acquire gil;
      return glue::control_input_from_py(input);
    });
  };
  host.target_crs = [resolve = glue::pelsor_target_crs()](const std::string& spec, double lon0,
                                                          double lat0) {
    return host_failure([&] { return resolve(spec, lon0, lat0); });
  };
  // The points get their local coordinates as drimble's own prepare_ba leaves them.
  host.control_prepared = [input](const std::vector<drimble::ControlPoint>& pts) {
    host_failure([&] {
      nb::gil_scoped_acquire gil;
      glue::write_local(input["drimbles"], pts);
    });
  };
}

// The height source of a run given a true `lidar` argument (a LiDAR cloud through
// fenwor): the run's fingerprint item and the host's height hooks.
void fill_lidar(fk::RunInput& in, fk::DriverHost& host, nb::handle lidar) {
  // A sigma or hold that is no number fails here, before any solve.
  const fk::HeightSource src = glue::height_source_from_py(lidar);
  fk::use_height_source(in, host, src, glue::laz_blocks);
  // A LAZ cloud's reader is the host's: its errors are failures of the selection like any
  // other.
  host.lidar_select = [select = std::move(host.lidar_select)](
                          const std::vector<double>& rows, long long n, double datum,
                          const Eigen::Vector2d& origin, long long epsg) {
    return host_failure([&] { return select(rows, n, datum, origin, epsg); });
  };
}

nb::dict run_fennik(nb::handle files, nb::handle progress, nb::handle max_points, nb::handle seed,
                    nb::handle robust, nb::handle drimble, nb::handle ck, nb::handle cancel,
                    nb::handle lidar) {
  fk::RunInput in;
  in.has_control = glue::py_truth(drimble);
  in.has_lidar = glue::py_truth(lidar);
  in.max_points = nb::cast<long long>(nb::int_(max_points));  // int(max_points)
  try {
    in.seed = glue::fp_of(seed);
  } catch (const velmora::TypeError&) {
    in.seed_fingerprinted = false;  // only a run with a checkpoint needs it
  }
  in.robust = glue::py_truth(robust);

  RunObjects objs;
  objs.progress = glue::progress_or_print(progress);
  objs.ck = nb::borrow(ck);
  if (in.max_points >= 0) {
    objs.files = nb::list(files);
    for (nb::handle p : objs.files)
      in.files.push_back({glue::fs_path(p), nb::cast<std::string>(nb::str(p))});
  }

  glue::PyHost py(objs.progress, cancel, glue::numpy().attr("random").attr("default_rng")(seed),
                  ck, mod_attr("resume"));
  fk::DriverHost host;
  py.fill(host);
  fill_stores(host, ck);

  fk::DriverSettings ds;
  ds.fennik = read_settings();
  ds.brasken = velmora::brasken_py::feature_settings();
  ds.footprint = footprint_settings();
  ds.cpu_count = glue::cpu_count();
  if (in.has_control) fill_control(host, ds, drimble);
  if (in.has_lidar) fill_lidar(in, host, lidar);

  fk::Services svc = fk::engine_services(host, ds);
  services().apply(svc);
  // A replaced later step may need the photographs' records as Python objects.
  svc.build_cams = [inner = svc.build_cams, &objs](const Metas& metas) {
    objs.meta_records = metas;
    return inner(metas);
  };
  fk::RunFacts facts;
  fk::Result r;
  {
    Run::In current(objs);
    r = glue::nogil([&] { return fk::run_fennik(in, host, svc, ds, &facts); });
  }
  publish_summaries(facts.last_drimble, facts.last_hctl);
  // The archive's arrays, with the paths as a list and the counts, figures and flags as
  // Python numbers.
  nb::dict d = glue::npz_to_dict(fk::result_archive(r));
  glue::copy_facts(fk::result_figures(r), d);
  return d;
}

}  // namespace

void bind_driver(nb::module_& m) {
  m.def(
      "save_archive",
      [](nb::handle result, nb::handle out) {
        return glue::fs_decode(save_archive(result, glue::fs_path(out)));
      },
      "result"_a, "out"_a);

  glue::bind_cli(m, "velmora.photo._fennik_cli");

  // The solved centres against the recorded positions of a result: the block's median
  // offset in sigmas (NaN when too few cameras are registered), the median offset and
  // position sigma in metres, and the registered cameras it was taken over.
  m.def(
      "centre_agreement",
      [](nb::handle result) {
        const std::vector<std::int64_t> n = glue::int64s(result["nobs"]);
        const fk::CentreAgreement a = fk::centre_agreement(
            glue::doubles(result["dC"]), glue::doubles(result["sig"]),
            std::vector<long long>(n.begin(), n.end()), read_settings().REG_MIN_OBS);
        return nb::make_tuple(a.figure, a.offset_m, a.sigma, a.cams);
      },
      "result"_a);

  m.def("_ba_save", &ba_save, "ck"_a, "key"_a, "phase"_a, "cam"_a, "sf"_a, "k"_a, "tracks"_a,
        "rng"_a, "extra"_a);
  m.def("_ba_load", &ba_load, "ck"_a, "key"_a);

  // The replaceable steps as they stand at import, once every one is defined.
  services();

  m.def("run_fennik", &run_fennik, "files"_a, "progress"_a.none() = glue::print_fn(),
        "max_points"_a = 30000, "seed"_a.none() = 0, "robust"_a = true,
        "drimble"_a.none() = nb::none(), "ck"_a.none() = nb::none(), "cancel"_a.none() = nb::none(),
        "lidar"_a.none() = nb::none());
}

}  // namespace velmora::fennik_py
