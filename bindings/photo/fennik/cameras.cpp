// fennik's reconstruction chain up to the tracks as Python functions: cameras, features
// with their checkpoint, candidate pairs, pair matching, tracks, the camera-model
// functions and the failure explanation; and the stores behind the checkpoint object and
// the footprints, which the driver uses as well (the engine's own, or a host module's).
#include <nanobind/stl/pair.h>

#include "binding.hpp"
#include "core/footprint_settings.hpp"
#include "photo/fennik/camera_model.hpp"
#include "photo/fennik/cameras.hpp"
#include "photo/fennik/explain.hpp"
#include "photo/fennik/features.hpp"
#include "photo/fennik/footprints.hpp"
#include "photo/fennik/guided.hpp"
#include "photo/fennik/matching.hpp"
#include "photo/fennik/pairs.hpp"
#include "photo/fennik/stores.hpp"
#include "photo/fennik/tracks.hpp"

namespace velmora::fennik_py {
namespace {

// A function of the checkpoint module bound as fennik.resume (the host's own, if it put one).
nb::object resume_fn(const char* name) { return mod_attr("resume").attr(name); }

using glue::mat3;
using glue::mat3_to_numpy;
using glue::pair_to_py;

using glue::host_io;

// ---------------------------------------------------------------- host stores

// The checkpoint module and footprint module as loaded with this module: while they are
// the ones in use, the engine keeps the records and computes the footprints itself;
// a host's own module is called instead.
// Both live as long as the process.
glue::Originals* g_resume = nullptr;     // from the module: resume and its record functions
glue::Originals* g_footprint = nullptr;  // from velmora.core.footprint: itself and its functions

nb::object footprint_module() { return nb::module_::import_("velmora.core.footprint"); }
bool host_resume() { return !g_resume->kept(module()); }

// The host's own checkpoint module's feature records (its feature_file, load_features and
// save_features): the stored arrays themselves go back to the caller of a reuse.
struct HostFeatures {
  HostFeatures(nb::handle ck, std::vector<std::string> p)
      : ck(ck), paths(std::move(p)), reused(paths.size()), owners(paths.size()) {}
  glue::PyRef ck;
  std::vector<std::string> paths;
  std::vector<glue::PyRef> reused, owners;  // the stored pairs and the arrays read in place

  static fk::HostFeatureRecords records(std::shared_ptr<HostFeatures> h) {
    fk::HostFeatureRecords r;
    r.locate = [h](size_t cam, const fk::FeatureKey& key) -> fk::FeatureStore::Location {
      nb::gil_scoped_acquire gil;
      nb::object fp =
          resume_fn("feature_file")(nb::borrow(h->ck.get()), nb::str(h->paths[cam].c_str()),
                                    glue::fp_to_py(fk::feature_choice(key)), key.side);
      return glue::opaque(fp);
    };
    r.load = [h](size_t cam,
                 const fk::FeatureStore::Location& fp) -> std::optional<fk::ImageFeatures> {
      nb::gil_scoped_acquire gil;
      nb::object got = resume_fn("load_features")(glue::from_opaque(fp));
      if (got.ptr() == Py_False) return std::nullopt;
      h->reused[cam] = glue::PyRef(got);
      std::vector<nb::object> keep;
      fk::ImageFeatures f = glue::features_from_py(got, keep);
      h->owners[cam] = glue::PyRef(nb::tuple(nb::cast(keep)));
      return f;
    };
    r.save = [](const fk::FeatureStore::Location& fp, const fk::ImageFeatures& f) {
      nb::gil_scoped_acquire gil;
      nb::object pr = glue::features_to_py(f);
      host_io([&] { return resume_fn("save_features")(glue::from_opaque(fp), pr[0], pr[1]); });
    };
    return r;
  }
  // What the extraction gives the caller: a reused record's own arrays (both None for a
  // featureless one), the engine's features otherwise.
  nb::list results(const std::vector<fk::ImageFeatures>& feats) const {
    nb::list out;
    for (size_t cam = 0; cam < feats.size(); ++cam) {
      nb::handle r = reused[cam].get();
      if (!r.is_valid()) {
        out.append(glue::features_to_py(feats[cam]));
        continue;
      }
      nb::object pts = r[0], des = r[1];
      out.append(pts.is_none() ? nb::make_tuple(nb::none(), nb::none()) : nb::make_tuple(pts, des));
    }
    return out;
  }
};

// The host's own checkpoint module's match records (its load_matches and save_matches),
// under the caller's own key object; each save is given the whole dictionary and set.
fk::HostMatchRecords host_matches(nb::handle ck, nb::handle key) {
  struct Saved {
    glue::PyRef ck, key;
    glue::PyRef out{nb::dict()}, tried{nb::set()};  // what the store handed over so far
  };
  auto sv = std::make_shared<Saved>(Saved{glue::PyRef(ck), glue::PyRef(key)});
  fk::HostMatchRecords r;
  r.load = [sv]() -> std::optional<fk::MatchStore::State> {
    nb::gil_scoped_acquire gil;
    nb::object got = resume_fn("load_matches")(nb::borrow(sv->ck.get()), nb::borrow(sv->key.get()));
    if (got.is_none()) return std::nullopt;
    return fk::MatchStore::State{glue::matches_from_py(got[0]), glue::pairs_from_py(got[1])};
  };
  r.save = [sv](const fk::PairMatches& added, const std::vector<fk::Pair>& tried) {
    nb::gil_scoped_acquire gil;
    for (const auto& [p, idx] : added) sv->out.get()[pair_to_py(p)] = glue::match_idx_to_py(idx);
    for (const fk::Pair& p : tried) nb::borrow<nb::set>(sv->tried.get()).add(pair_to_py(p));
    nb::object o = nb::steal(PyDict_Copy(sv->out.get().ptr()));
    nb::object t = nb::steal(PySet_New(sv->tried.get().ptr()));
    if (!o.is_valid() || !t.is_valid()) throw nb::python_error();
    host_io([&] {
      return resume_fn("save_matches")(nb::borrow(sv->ck.get()), nb::borrow(sv->key.get()), o, t);
    });
  };
  return r;
}

// A host's own footprint module and its Shapely polygons.
fk::HostFootprintShapes host_footprints(nb::handle module) {
  using Shape = fk::HostFootprintShapes::Shape;
  fk::HostFootprintShapes h;
  h.enabled = [fp = glue::PyRef(module)] {
    nb::gil_scoped_acquire gil;
    return glue::py_truth(fp.get().attr("TRUE_FOOTPRINT"));
  };
  h.sees_nadir = [fp = glue::PyRef(module)](const velmora::scene::Camera& c) {
    nb::gil_scoped_acquire gil;
    const Eigen::Matrix3d& K = c.K;
    return glue::py_truth(fp.get().attr("sees_nadir")(mat3_to_numpy(c.R), K(0, 0), K(1, 1), K(0, 2),
                                                      K(1, 2), c.width, c.height));
  };
  h.polygon = [fp = glue::PyRef(module)](const velmora::scene::Camera& c) -> Shape {
    nb::gil_scoped_acquire gil;
    const Eigen::Matrix3d& K = c.K;
    nb::object p = fp.get().attr("polygon")(mat3_to_numpy(c.R), glue::vec3_to_numpy(c.C), K(0, 0),
                                            K(1, 1), K(0, 2), K(1, 2), c.width, c.height, 0.0);
    return glue::opaque(p);
  };
  h.area = [](const Shape& s) {
    nb::gil_scoped_acquire gil;
    return nb::cast<double>(glue::from_opaque(s).attr("area"));
  };
  h.intersection_area = [](const Shape& a, const Shape& b) {
    nb::gil_scoped_acquire gil;
    return nb::cast<double>(
        glue::from_opaque(a).attr("intersection")(glue::from_opaque(b)).attr("area"));
  };
  return h;
}

// Where the records behind the checkpoint object `ck` go: to its folder, unless a host's
// own module keeps them (`folder_records` false); the marks to `ck`.
fk::RecordPlace record_place(nb::handle ck, bool folder_records) {
  fk::RecordPlace at;
  if (ck.is_none()) return at;
  at.marks = std::make_shared<glue::PyCheckpoint>(ck, mod_attr("resume"));
  nb::object dir = folder_records ? nb::getattr(ck, "dir", nb::none()) : nb::none();
  if (!dir.is_none()) at.folder = glue::fs_path(dir);
  return at;
}

// `host` receives the host's own module's records when that module is in use.
std::shared_ptr<fk::FeatureStore> feature_store(nb::handle ck, std::vector<std::string> paths,
                                                std::shared_ptr<HostFeatures>* host,
                                                const fk::SettingOverride& setting = {}) {
  std::shared_ptr<HostFeatures> h;
  if (host_resume()) h = std::make_shared<HostFeatures>(ck, paths);
  if (host) *host = h;
  return fk::make_feature_store(record_place(ck, !h), std::move(paths),
                                h ? HostFeatures::records(h) : fk::HostFeatureRecords{}, setting);
}

// brasken's FEATURE_SIDE set to `side` while a store is in use, so that a host's checkpoint
// functions see the side of the extraction.
fk::SettingOverride feature_side(int side) {
  return [side] {
    nb::object g = mod_attr("g"), old = g.attr("FEATURE_SIDE");
    g.attr("FEATURE_SIDE") = nb::int_(side);
    return [g = glue::PyRef(g), old = glue::PyRef(old)] {
      nb::gil_scoped_acquire gil;
      g.get().attr("FEATURE_SIDE") = old.get();
    };
  };
}

std::shared_ptr<fk::MatchStore> match_store(nb::handle ck, nb::handle key) {
  if (ck.is_none()) return nullptr;
  std::optional<std::string> k;
  if (!key.is_none()) k = nb::cast<std::string>(nb::str(key));
  const bool host = host_resume();
  return fk::make_match_store(record_place(ck, !host), std::move(k), glue::py_truth(key),
                              host ? host_matches(ck, key) : fk::HostMatchRecords{});
}

std::shared_ptr<fk::FootprintOracle> footprints(const Cameras& cams) {
  nb::gil_scoped_acquire gil;
  nb::object fp = footprint_module();
  if (!g_footprint->kept(fp)) return fk::make_footprints(cams, {}, host_footprints(fp));
  return fk::make_footprints(cams, footprint_settings());
}

}  // namespace

void fill_stores(fk::DriverHost& host, nb::handle ck) {
  host.footprints = footprints;
  if (ck.is_none()) return;
  host.feature_store = [ck = glue::PyRef(ck)](const std::vector<std::string>& paths) {
    nb::gil_scoped_acquire gil;
    return feature_store(ck.get(), paths, nullptr);
  };
  host.match_store = [ck = glue::PyRef(ck)](const std::optional<std::string>& key) {
    nb::gil_scoped_acquire gil;
    return match_store(ck.get(), key ? nb::object(glue::str_py(*key)) : nb::none());
  };
}

velmora::footprint::Settings footprint_settings() {
  nb::object fp = footprint_module();
  if (g_footprint->kept(fp)) return velmora::footprint_py::settings_table().read_from(fp);
  velmora::footprint::Settings s;  // a host's own module: its polygons are its own
  s.FAR_RANGE = glue::settings_float(fp.attr("FAR_RANGE"), "FAR_RANGE");
  return s;
}

void bind_cameras(nb::module_& m) {
  nb::object print = glue::print_fn();
  g_resume = new glue::Originals(
      module(), {"resume", "resume.feature_file", "resume.load_features", "resume.save_features",
                 "resume.load_matches", "resume.save_matches"});
  g_footprint = new glue::Originals(footprint_module(), {"", "sees_nadir", "polygon"});

  // ------------------------------------------------------------ camera model
  m.def(
      "rodrigues_batch",
      [](nb::handle w) {
        const glue::F64Rows v =
            glue::f64_matrix(w, 3, "rotation vectors must form an (n, 3) array");
        return glue::mat3_stack_to_numpy(fk::rodrigues_batch(v.map<3>()));
      },
      "w"_a);

  m.def(
      "poses_from_params",
      [](nb::handle cams, nb::handle cam) {
        const Cameras cs = glue::initial_poses_from_py(cams, false);
        const glue::F64Rows v =
            glue::f64_matrix(cam, 6, "camera parameters must form an (n, 6) array");
        nb::list out;
        for (const fk::Pose& p : fk::poses_from_params(cs, v.map<6>()))
          out.append(nb::make_tuple(mat3_to_numpy(p.R), glue::vec3_to_numpy(p.C)));
        return out;
      },
      "cams"_a, "cam"_a);

  m.def(
      "scaled_K",
      [](nb::handle cam, double sf) {
        return mat3_to_numpy(fk::scaled_K(mat3(cam.attr("K")), sf));
      },
      "cam"_a, "sf"_a);

  // Keypoints come back in their own dtype (float32 computed as float32, others as
  // float64); without distortion the caller's own arrays come back.
  m.def(
      "undistort_pts",
      [](nb::handle pts, nb::handle K, double f, nb::handle k) -> nb::object {
        const std::vector<double> kk = glue::doubles_or_none(k);
        if (!fk::has_distortion(kk)) return nb::borrow(pts);
        const glue::DtypeKeypoints p(pts);
        return p.back(fk::undistort_keypoints(p.mat, mat3(K), f, kk));
      },
      "pts"_a, "K"_a, "f"_a, "k"_a.none());

  m.def(
      "undistorted_feats",
      [](nb::handle feats, nb::handle cams, double sf, nb::handle k) {
        const std::vector<double> kk = glue::doubles_or_none(k);
        const bool moves = fk::has_distortion(kk);
        const glue::DtypeFeatures f(feats, cams, moves);
        if (!moves) return f.back(nullptr);
        const std::vector<fk::ImageFeatures> u =
            glue::nogil([&] { return fk::undistorted_feats(f.feats, f.cams, sf, kk); });
        return f.back(&u);
      },
      "feats"_a, "cams"_a, "sf"_a, "k"_a.none());

  // ------------------------------------------------------------ cameras
  m.def(
      "initial_rotation",
      [](double yaw_deg, double pitch_deg, double roll_deg) {
        return mat3_to_numpy(fk::initial_rotation(yaw_deg, pitch_deg, roll_deg));
      },
      "yaw_deg"_a, "pitch_deg"_a, "roll_deg"_a = 0.0);

  m.def(
      "build_cams",
      [](nb::handle metas) {
        std::vector<nb::object> recs;
        const std::vector<fk::CamMeta> in = glue::cam_metas_from_py(metas, recs);
        velmora::scene::Reconstruction set = glue::nogil([&] { return fk::build_cams(in); });
        nb::list cams = glue::cameras_to_py(set.cameras, mod_attr("Cam"), nb::cast(recs));
        return nb::make_tuple(cams, glue::f64_array({set.origin.x(), set.origin.y()}), set.epsg);
      },
      "metas"_a);

  // ------------------------------------------------------------ features
  m.def(
      "extract_features",
      [](nb::handle cams, int nfeat, int side, nb::handle progress, nb::handle ck, bool spread) {
        std::vector<std::string> paths;
        const std::vector<fk::FeatureMeta> metas = glue::feature_metas_from_py(cams, paths);
        std::shared_ptr<HostFeatures> host_store;
        std::shared_ptr<fk::FeatureStore> store =
            feature_store(ck, paths, &host_store, feature_side(side));
        velmora::Progress prog = glue::progress_fn(progress);
        std::vector<fk::ImageFeatures> feats = glue::nogil([&] {
          return fk::extract_features(metas, fk::FeatureKey{nfeat, side, spread}, *store, prog);
        });
        store.reset();
        return host_store ? host_store->results(feats) : glue::features_list_to_py(feats);
      },
      "cams"_a, "nfeat"_a = fk::kFeatureCount, "side"_a = fk::kFeatureSide, "progress"_a = print,
      "ck"_a.none() = nb::none(), "spread"_a = false);

  // ------------------------------------------------------------ pairs
  m.def("_oblique_pairs", glue::converted([](Cameras cs, int neighbors) {
          nb::set out;
          for (const fk::Pair& p : fk::oblique_pairs(cs, neighbors, footprints(cs).get()))
            out.add(pair_to_py(p));
          return out;
        }),
        "cams"_a, "neighbors"_a = fk::kNeighbors);

  m.def("candidate_pairs", glue::converted([](Cameras cs, int neighbors) {
          return glue::pairs_to_py(fk::candidate_pairs(cs, neighbors, footprints(cs).get()));
        }),
        "cams"_a, "neighbors"_a = fk::kNeighbors);

  // ------------------------------------------------------------ matching
  m.def(
      "match_all",
      [](nb::handle feats, nb::handle pairs, nb::handle progress, nb::handle ck, nb::handle key,
         bool root_sift) {
        std::vector<nb::object> keep;  // the arrays the engine reads in place
        std::vector<fk::ImageFeatures> fs = glue::features_list_from_py(feats, keep);
        std::vector<nb::object> keys;
        std::vector<fk::Pair> ps = glue::pairs_from_py(pairs, keys);
        velmora::Progress prog = glue::progress_fn(progress);
        // Matches of RootSIFT descriptors are stored apart from the plain ones.
        nb::object mkey = nb::borrow(key);
        if (root_sift && !key.is_none()) {
          const std::string k = nb::cast<std::string>(nb::str(key));
          if (const std::string mk = fk::match_record_key(k, true); mk != k)
            mkey = glue::str_py(mk);
        }
        std::shared_ptr<fk::MatchStore> store = match_store(ck, mkey);
        const std::function<double()> interval = [s = read_settings().MATCH_SAVE_S] { return s; };
        fk::MatchParams mp;
        mp.root_sift = root_sift;
        fk::PairMatches got =
            glue::nogil([&] { return fk::match_all(fs, ps, prog, store.get(), interval, mp); });
        // Keys are the caller's own pair objects, in the order of `pairs`.
        return glue::matches_to_py(got, ps, keys);
      },
      "feats"_a, "pairs"_a, "progress"_a = print, "ck"_a.none() = nb::none(),
      "key"_a.none() = nb::none(), "root_sift"_a = false);

  // The guided second pass of rejected neighbour pairs: `matches` (as match_all gave them)
  // with the pairs it adds.
  m.def("guided_matches",
        glue::converted([](Cameras cs, glue::FeaturesArg fs, std::vector<fk::Pair> ps,
                           fk::PairMatches ms, bool root_sift) {
          fk::MatchParams mp;
          mp.root_sift = root_sift;
          return glue::matches_to_py(
              glue::nogil([&] { return fk::guided_second_pass(cs, fs.list, ps, ms, mp); }));
        }),
        "cams"_a, "feats"_a, "pairs"_a, "matches"_a, "root_sift"_a = false);

  // ------------------------------------------------------------ tracks
  m.def(
      "build_tracks",
      [](nb::handle matches, int n_cams, nb::handle feats) {
        const std::vector<long long> counts = glue::keypoint_counts(feats);
        fk::PairMatches ms = glue::matches_from_py(matches);
        return glue::tracks_to_py(
            glue::nogil([&] { return fk::build_tracks(ms, n_cams, counts); }));
      },
      "matches"_a, "n_cams"_a, "feats"_a);

  // ------------------------------------------------------------ failure text
  m.def(
      "_explain_failure",
      [](nb::handle cams, nb::handle feats, nb::handle pairs, nb::handle matches) -> nb::object {
        const Cameras cs = glue::initial_poses_from_py(cams, true);
        const std::vector<bool> has = glue::has_keypoints(feats);
        const std::vector<fk::Pair> matched = glue::pairs_from_py(matches);
        const fk::Settings s = read_settings();
        const velmora::footprint::Settings fp = footprint_settings();
        return glue::str_py(fk::explain_failure(cs, has, nb::len(pairs), matched, s, fp));
      },
      "cams"_a, "feats"_a, "pairs"_a, "matches"_a);
}

}  // namespace velmora::fennik_py
