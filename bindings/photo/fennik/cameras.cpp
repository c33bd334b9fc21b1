// fennik's reconstruction chain up to the tracks as Python functions: cameras, features
// with their checkpoint, candidate pairs, pair matching, tracks, the camera-model
// functions and the failure explanation; and the stores behind the checkpoint object and
// the footprints, which the driver uses as well (the engine's own, or a host module's).
#include <nanobind/stl/pair.h>
#include <nanobind/stl/tuple.h>

#include <cerrno>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "binding.hpp"
#include "base/checkpoint_folder.hpp"
#include "glue/convert/eigen.hpp"
#include "glue/convert/features.hpp"
#include "glue/convert/records.hpp"
#include "glue/convert/scene.hpp"
#include "glue/glue.hpp"
#include "glue/host.hpp"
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

namespace glue = velmora::glue;
namespace fk = velmora::fennik;
using namespace nb::literals;

nb::object mod_attr(const char* name) { return nb::borrow(module()).attr(name); }
nb::object builtins() { return nb::module_::import_("builtins"); }
nb::object numpy() { return nb::module_::import_("numpy"); }

nb::object as_f64(nb::handle a) {
  return numpy().attr("ascontiguousarray")(a, "dtype"_a = "float64");
}

using glue::mat3;
using glue::vec3;
nb::object np_mat3(const Eigen::Matrix3d& M) { return glue::mat3_to_numpy(M); }
nb::object np_vec(const double* p, size_t n) {
  return glue::vec_to_numpy(std::vector<double>(p, p + n), {n});
}

std::vector<velmora::scene::Camera> cams_of(nb::handle cams) { return glue::cameras_from_py(cams); }

std::vector<double> dist_terms(nb::handle k) {
  std::vector<double> out;
  if (k.is_none()) return out;
  for (nb::handle x : k) out.push_back(nb::cast<double>(builtins().attr("float")(x)));
  return out;
}

nb::object feats_pair(const fk::ImageFeatures& f) { return glue::features_to_py(f); }
fk::ImageFeatures feats_of(nb::handle entry, std::vector<nb::object>& keep) {
  return glue::features_from_py(entry, keep);
}
fk::MatchIdx idx_of(nb::handle a) { return glue::match_idx_from_py(a); }
nb::object np_idx(const fk::MatchIdx& m) { return glue::match_idx_to_py(m); }
fk::Pair pair_of(nb::handle p) { return glue::pair_from_py(p); }
nb::object py_pair(const fk::Pair& p) { return glue::pair_to_py(p); }

template <class F>
void host_io(F&& f) {
  try {
    f();
  } catch (nb::python_error& e) {
    if (e.matches(PyExc_OSError)) {
      int err = EIO;
      nb::object v = nb::borrow(e.value());
      nb::object en = nb::getattr(v, "errno", nb::none());
      if (!en.is_none()) err = nb::cast<int>(en);
      throw velmora::OSError(err, nb::cast<std::string>(nb::str(v)));
    }
    throw;
  }
}

// ---------------------------------------------------------------- host stores

// The checkpoint module and footprint module as loaded with this module: while they are
// the ones in use, the engine keeps the records and computes the footprints itself;
// a host's own module is called instead.
struct Originals {
  glue::PyRef resume, footprint;
  std::vector<glue::PyRef> fns;  // resume's record functions, then sees_nadir and polygon
};
Originals& originals() {
  static Originals* o = new Originals();  // lives as long as the process
  return *o;
}
constexpr const char* kRecordFns[] = {"feature_file", "load_features", "save_features",
                                      "load_matches", "save_matches"};

bool host_resume() {
  const Originals& o = originals();
  nb::object r = mod_attr("resume");
  if (!r.is(o.resume.get())) return true;
  for (size_t k = 0; k < 5; ++k)
    if (!r.attr(kRecordFns[k]).is(o.fns[k].get())) return true;
  return false;
}

// The host's own checkpoint module's feature records: the stored arrays themselves go back
// to the caller of a reuse.
class PyFeatureStore final : public fk::FeatureStore {
 public:
  PyFeatureStore(nb::handle ck, std::vector<std::string> paths)
      : ck_(ck), paths_(std::move(paths)), reused_(paths_.size()), owners_(paths_.size()) {}
  Location locate(size_t cam, const fk::FeatureKey& key) override {
    nb::gil_scoped_acquire gil;
    nb::object n = nb::make_tuple(key.nfeat, key.spread ? "spread" : "strongest", key.version);
    nb::object fp = mod_attr("resume").attr("feature_file")(nb::borrow(ck_.get()),
                                                           nb::str(paths_[cam].c_str()), n, key.side);
    return fp.is_none() ? nullptr : std::make_shared<glue::PyRef>(fp);
  }
  std::optional<fk::ImageFeatures> load(size_t cam, const Location& fp) override {
    nb::gil_scoped_acquire gil;
    nb::object got = mod_attr("resume").attr("load_features")(handle(fp));
    if (got.ptr() == Py_False) return std::nullopt;
    reused_[cam] = glue::PyRef(got);
    std::vector<nb::object> keep;
    fk::ImageFeatures f = feats_of(got, keep);
    owners_[cam] = glue::PyRef(nb::tuple(nb::cast(keep)));
    return f;
  }
  void save(const Location& fp, const fk::ImageFeatures& f) override {
    nb::gil_scoped_acquire gil;
    nb::object pr = feats_pair(f);
    host_io([&] { return mod_attr("resume").attr("save_features")(handle(fp), pr[0], pr[1]); });
  }
  bool reports() override { return !ck_.get().is_none(); }
  void partial(long long done, long long total) override {
    nb::gil_scoped_acquire gil;
    ck_.get().attr("partial")("features", done, total);
  }
  nb::handle reused(size_t cam) const { return reused_[cam].get(); }

 private:
  static nb::object handle(const Location& fp) {
    return fp ? nb::borrow(static_cast<glue::PyRef*>(fp.get())->get()) : nb::none();
  }
  glue::PyRef ck_;
  std::vector<std::string> paths_;
  std::vector<glue::PyRef> reused_, owners_;  // the stored pairs and the arrays read in place
};

// The host's own checkpoint module's match records.
class PyMatchStore final : public fk::MatchStore {
 public:
  PyMatchStore(nb::handle ck, nb::handle key) : ck_(nb::borrow(ck)), key_(nb::borrow(key)) {}
  bool resumable() override {
    nb::gil_scoped_acquire gil;
    return !ck_.is_none() && glue::py_truth(key_);
  }
  std::optional<State> load() override {
    nb::gil_scoped_acquire gil;
    nb::object got = mod_attr("resume").attr("load_matches")(ck_, key_);
    if (got.is_none()) return std::nullopt;
    State st;
    nb::object m = got[0], t = got[1];
    for (nb::handle k : m) st.out.emplace_back(pair_of(k), idx_of(m[k]));
    for (nb::handle p : t) st.tried.push_back(pair_of(p));
    return st;
  }
  bool writes() override {
    nb::gil_scoped_acquire gil;
    return !ck_.is_none() && !key_.is_none() && glue::py_truth(ck_.attr("active"));
  }
  void save(const fk::PairMatches& out, const std::vector<fk::Pair>& tried) override {
    nb::gil_scoped_acquire gil;
    // out and tried only grow: convert what is new since the last save.
    for (; n_out_ < out.size(); ++n_out_)
      out_py_[py_pair(out[n_out_].first)] = np_idx(out[n_out_].second);
    for (; n_tried_ < tried.size(); ++n_tried_) tried_py_.add(py_pair(tried[n_tried_]));
    nb::object o = builtins().attr("dict")(out_py_), t = builtins().attr("set")(tried_py_);
    host_io([&] { return mod_attr("resume").attr("save_matches")(ck_, key_, o, t); });
  }
  void partial(long long tried, long long total) override {
    nb::gil_scoped_acquire gil;
    host_io([&] { return ck_.attr("partial")("matching", tried, total); });
  }
  void done() override {
    nb::gil_scoped_acquire gil;
    host_io([&] { return ck_.attr("done")("matching", key_); });
  }

 private:
  nb::object ck_, key_;
  nb::dict out_py_;
  nb::set tried_py_;
  size_t n_out_ = 0, n_tried_ = 0;
};

// Installs brasken's FEATURE_SIDE for one call and puts the old value back, also when
// the call ends in an error.
class FeatureSideGuard {
 public:
  FeatureSideGuard(nb::handle brasken, nb::handle side) : g_(nb::borrow(brasken)) {
    old_ = g_.attr("FEATURE_SIDE");
    g_.attr("FEATURE_SIDE") = side;
  }
  ~FeatureSideGuard() {
    try {
      g_.attr("FEATURE_SIDE") = old_;
    } catch (...) {}
  }

 private:
  nb::object g_, old_;
};

// The oblique pairing's geometry through a host's own footprint module and its Shapely
// polygons.
class PyFootprints final : public fk::FootprintOracle {
 public:
  PyFootprints(const std::vector<velmora::scene::Camera>& cams, nb::handle fp)
      : cams_(cams), fp_(nb::borrow(fp)) {}
  bool enabled() override {
    nb::gil_scoped_acquire gil;
    return glue::py_truth(fp_.attr("TRUE_FOOTPRINT"));
  }
  bool sees_nadir(size_t i) override {
    nb::gil_scoped_acquire gil;
    const Eigen::Matrix3d& K = cams_[i].K;
    return glue::py_truth(fp_.attr("sees_nadir")(np_mat3(cams_[i].R), K(0, 0), K(1, 1), K(0, 2),
                                                 K(1, 2), cams_[i].width, cams_[i].height));
  }
  void build_footprints() override {
    nb::gil_scoped_acquire gil;
    polys_.clear();
    for (const velmora::scene::Camera& c : cams_) {
      const Eigen::Matrix3d& K = c.K;
      polys_.push_back(fp_.attr("polygon")(np_mat3(c.R), glue::vec3_to_numpy(c.C), K(0, 0),
                                           K(1, 1), K(0, 2), K(1, 2), c.width, c.height, 0.0));
    }
  }
  bool has_footprint(size_t i) override { return !polys_[i].is_none(); }
  double area(size_t i) override {
    nb::gil_scoped_acquire gil;
    return nb::cast<double>(polys_[i].attr("area"));
  }
  double intersection_area(size_t a, size_t b) override {
    nb::gil_scoped_acquire gil;
    return nb::cast<double>(polys_[a].attr("intersection")(polys_[b]).attr("area"));
  }

 private:
  std::vector<velmora::scene::Camera> cams_;
  nb::object fp_;
  std::vector<nb::object> polys_;
};

// Dropped under the interpreter lock, wherever the last owner lets go.
template <class T>
std::shared_ptr<T> gil_owned(T* p) {
  return std::shared_ptr<T>(p, [](T* q) {
    nb::gil_scoped_acquire gil;
    delete q;
  });
}

// An engine store over the checkpoint object `ck`: records in its folder, marks to `ck`
// (none at all for no checkpoint object).
template <class Store, class... A>
std::shared_ptr<Store> engine_store(nb::handle ck, A&&... args) {
  struct Owned {
    std::optional<glue::PyCheckpoint> marks;
    std::optional<velmora::FolderCheckpoint> records;
    std::optional<Store> store;
  };
  std::shared_ptr<Owned> o = gil_owned(new Owned());
  if (!ck.is_none()) {
    o->marks.emplace(ck, mod_attr("resume"));
    nb::object dir = nb::getattr(ck, "dir", nb::none());
    if (!dir.is_none()) o->records.emplace(glue::fs_path(dir), *o->marks);
  }
  o->store.emplace(o->records ? &*o->records : nullptr, o->marks ? &*o->marks : nullptr,
                   std::forward<A>(args)...);
  return std::shared_ptr<Store>(o, &*o->store);
}

nb::object pairs_list(const std::vector<fk::Pair>& v) {
  nb::list out;
  for (const auto& p : v) out.append(py_pair(p));
  return out;
}

// ---------------------------------------------------------------- undistortion

nb::object undistort_array(nb::handle pts, const Eigen::Matrix3d& K, double f,
                           const std::vector<double>& k) {
  if (!fk::has_distortion(k)) return nb::borrow(pts);
  nb::object arr = numpy().attr("asarray")(pts);
  nb::object dtype = arr.attr("dtype");
  const bool f32 = nb::cast<std::string>(dtype.attr("str")) == "<f4";
  nb::object src = numpy().attr("ascontiguousarray")(arr, "dtype"_a = f32 ? "float32" : "float64");
  src = src.attr("reshape")(-1, 2);
  const size_t n = nb::cast<size_t>(src.attr("shape")[0]);
  if (f32) {
    auto v = nb::cast<nb::ndarray<const float, nb::c_contig>>(src);
    Eigen::Map<const fk::Points2f> m(v.data(), (Eigen::Index)n, 2);
    fk::Points2f r = fk::undistort_pts(m, K, f, k);
    return glue::vec_to_numpy(std::vector<float>(r.data(), r.data() + r.size()), {n, 2});
  }
  auto v = nb::cast<nb::ndarray<const double, nb::c_contig>>(src);
  Eigen::Map<const fk::Points2d> m(v.data(), (Eigen::Index)n, 2);
  fk::Points2d r = fk::undistort_pts(m, K, f, k);
  nb::object out = glue::vec_to_numpy(std::vector<double>(r.data(), r.data() + r.size()), {n, 2});
  return out.attr("astype")(dtype, "copy"_a = false);
}

}  // namespace

std::shared_ptr<fk::FeatureStore> feature_store(nb::handle ck, std::vector<std::string> paths) {
  if (host_resume()) return gil_owned<fk::FeatureStore>(new PyFeatureStore(ck, std::move(paths)));
  return engine_store<fk::CheckpointFeatureStore>(ck, std::move(paths));
}

std::shared_ptr<fk::MatchStore> match_store(nb::handle ck, nb::handle key) {
  if (host_resume()) return gil_owned<fk::MatchStore>(new PyMatchStore(ck, key));
  if (ck.is_none()) return nullptr;
  std::optional<std::string> k;
  if (!key.is_none()) k = nb::cast<std::string>(nb::str(key));
  return engine_store<fk::CheckpointMatchStore>(ck, std::move(k), glue::py_truth(key));
}

std::shared_ptr<fk::FootprintOracle> footprints(const std::vector<velmora::scene::Camera>& cams) {
  nb::gil_scoped_acquire gil;
  const Originals& o = originals();
  nb::object fp = nb::module_::import_("velmora.core.footprint");
  if (fp.is(o.footprint.get()) && fp.attr("sees_nadir").is(o.fns[5].get()) &&
      fp.attr("polygon").is(o.fns[6].get())) {
    // The polygons' slant limit and edge sampling are the module's load-time defaults.
    velmora::footprint::Settings s;
    s.TRUE_FOOTPRINT = glue::py_truth(fp.attr("TRUE_FOOTPRINT"));
    return std::make_shared<fk::GeosFootprints>(cams, s);
  }
  return gil_owned<fk::FootprintOracle>(new PyFootprints(cams, fp));
}

void bind_cameras(nb::module_& m) {
  nb::object print = builtins().attr("print");
  Originals& o = originals();
  o.resume = glue::PyRef(mod_attr("resume"));
  o.footprint = glue::PyRef(nb::module_::import_("velmora.core.footprint"));
  for (const char* n : kRecordFns) o.fns.emplace_back(o.resume.get().attr(n));
  for (const char* n : {"sees_nadir", "polygon"}) o.fns.emplace_back(o.footprint.get().attr(n));

  // ------------------------------------------------------------ camera model
  m.def(
      "rodrigues_batch",
      [](nb::handle w) {
        nb::object arr = as_f64(w);
        if (nb::cast<size_t>(arr.attr("ndim")) != 2 || nb::cast<size_t>(arr.attr("shape")[1]) != 3)
          throw velmora::ValueError("rotation vectors must form an (n, 3) array");
        const size_t n = nb::cast<size_t>(arr.attr("shape")[0]);
        auto v = nb::cast<nb::ndarray<const double, nb::c_contig>>(arr);
        Eigen::Map<const fk::RotVecs> map(v.data(), (Eigen::Index)n, 3);
        std::vector<Eigen::Matrix3d> Rs = fk::rodrigues_batch(map);
        std::vector<double> out(n * 9);
        for (size_t i = 0; i < n; ++i)
          for (int r = 0; r < 3; ++r)
            for (int c = 0; c < 3; ++c) out[i * 9 + (size_t)(r * 3 + c)] = Rs[i](r, c);
        return glue::vec_to_numpy(std::move(out), {n, 3, 3});
      },
      "w"_a);

  m.def(
      "poses_from_params",
      [](nb::handle cams, nb::handle cam) {
        std::vector<Eigen::Matrix3d> R0;
        std::vector<Eigen::Vector3d> C0;
        for (nb::handle c : cams) {
          R0.push_back(mat3(c.attr("R0")));
          C0.push_back(vec3(c.attr("C0")));
        }
        nb::object arr = as_f64(cam);
        if (nb::cast<size_t>(arr.attr("ndim")) != 2 || nb::cast<size_t>(arr.attr("shape")[1]) != 6)
          throw velmora::ValueError("camera parameters must form an (n, 6) array");
        const size_t n = nb::cast<size_t>(arr.attr("shape")[0]);
        auto v = nb::cast<nb::ndarray<const double, nb::c_contig>>(arr);
        Eigen::Map<const fk::CamParams> map(v.data(), (Eigen::Index)n, 6);
        std::vector<fk::Pose> poses = fk::poses_from_params(R0, C0, map);
        nb::list out;
        for (const auto& p : poses) out.append(nb::make_tuple(np_mat3(p.R), np_vec(p.C.data(), 3)));
        return out;
      },
      "cams"_a, "cam"_a);

  m.def(
      "scaled_K",
      [](nb::handle cam, double sf) { return np_mat3(fk::scaled_K(mat3(cam.attr("K")), sf)); },
      "cam"_a, "sf"_a);

  m.def(
      "undistort_pts",
      [](nb::handle pts, nb::handle K, double f, nb::handle k) {
        std::vector<double> kk = dist_terms(k);
        if (!fk::has_distortion(kk)) return nb::borrow(pts);
        return undistort_array(pts, mat3(K), f, kk);
      },
      "pts"_a, "K"_a, "f"_a, "k"_a.none());

  m.def(
      "undistorted_feats",
      [](nb::handle feats, nb::handle cams, double sf, nb::handle k) {
        std::vector<double> kk = dist_terms(k);
        nb::list out;
        size_t i = 0;
        for (nb::handle e : feats) {
          nb::object pts = e[0], des = e[1];
          if (pts.is_none()) {
            out.append(nb::make_tuple(nb::none(), des));
          } else {
            Eigen::Matrix3d K = mat3(cams[i].attr("K"));
            out.append(nb::make_tuple(undistort_array(pts, K, K(0, 0) * (1.0 + sf), kk), des));
          }
          ++i;
        }
        return out;
      },
      "feats"_a, "cams"_a, "sf"_a, "k"_a.none());

  // ------------------------------------------------------------ cameras
  m.def(
      "initial_rotation",
      [](double yaw_deg, double pitch_deg, double roll_deg) {
        return np_mat3(fk::initial_rotation(yaw_deg, pitch_deg, roll_deg));
      },
      "yaw_deg"_a, "pitch_deg"_a, "roll_deg"_a = 0.0);

  m.def(
      "build_cams",
      [](nb::handle metas) {
        std::vector<nb::object> recs;
        std::vector<fk::CamMeta> in;
        // Every position is read before the rest of any record.
        for (nb::handle mm : metas) {
          recs.push_back(nb::borrow(mm));
          builtins().attr("float")(mm.attr("lat"));
          builtins().attr("float")(mm.attr("lon"));
        }
        for (nb::handle mm : recs) in.push_back(glue::cam_meta_from_py(mm));
        velmora::scene::Reconstruction set = glue::nogil([&] { return fk::build_cams(in); });
        nb::object Cam = mod_attr("Cam");
        nb::list cams;
        for (size_t i = 0; i < recs.size(); ++i)
          cams.append(glue::camera_to_py(set.cameras[i], Cam, recs[i]));
        return nb::make_tuple(cams, np_vec(set.origin.data(), 2), set.epsg);
      },
      "metas"_a);

  // ------------------------------------------------------------ features
  m.def(
      "extract_features",
      [](nb::handle cams, int nfeat, int side, nb::handle progress, nb::handle ck, bool spread) {
        std::vector<fk::FeatureMeta> metas;
        std::vector<std::string> paths;
        for (nb::handle c : cams) {
          fk::FeatureMeta fm;
          nb::object meta = c.attr("meta");
          brasken::MetaRecord r = glue::meta_camera_from_py(meta);
          fm.path = r.path;
          fm.w = (int)r.w;
          fm.h = (int)r.h;
          fm.dewarp = r.dewarp;
          metas.push_back(std::move(fm));
          paths.push_back(nb::cast<std::string>(nb::str(c.attr("path"))));
        }
        nb::object g = mod_attr("g");
        std::shared_ptr<fk::FeatureStore> store = feature_store(ck, paths);
        auto* host_store = dynamic_cast<PyFeatureStore*>(store.get());
        velmora::Progress prog = glue::progress_fn(progress);
        std::vector<fk::ImageFeatures> feats;
        {
          FeatureSideGuard guard(g, nb::int_(side));
          const long long feature_side = glue::settings_int(g.attr("FEATURE_SIDE"), "FEATURE_SIDE");
          fk::ComputeFeatures compute = [&](size_t i, cv::SIFT& sift) {
            return fk::compute_features(metas[i], sift, feature_side, spread ? nfeat : 0);
          };
          feats = glue::nogil([&] {
            return fk::extract_features(metas.size(), fk::FeatureKey{nfeat, side, spread}, compute,
                                        *store, prog);
          });
        }
        nb::list out;
        for (size_t i = 0; i < feats.size(); ++i) {
          nb::handle r = host_store ? host_store->reused(i) : nb::handle();
          if (r.is_valid()) {
            nb::object pts = r[0], des = r[1];
            out.append(pts.is_none() ? nb::make_tuple(nb::none(), nb::none())
                                     : nb::make_tuple(pts, des));
          } else {
            out.append(feats_pair(feats[i]));
          }
        }
        return out;
      },
      "cams"_a, "nfeat"_a = 6000, "side"_a = 2400, "progress"_a = print, "ck"_a.none() = nb::none(),
      "spread"_a = false);

  // ------------------------------------------------------------ pairs
  m.def(
      "_oblique_pairs",
      [](nb::handle cams, int neighbors) {
        std::vector<velmora::scene::Camera> cs = cams_of(cams);
        std::set<fk::Pair> got = fk::oblique_pairs(cs, neighbors, footprints(cs).get());
        nb::set out;
        for (const auto& p : got) out.add(py_pair(p));
        return out;
      },
      "cams"_a, "neighbors"_a = 10);

  m.def(
      "candidate_pairs",
      [](nb::handle cams, int neighbors) {
        std::vector<velmora::scene::Camera> cs = cams_of(cams);
        return pairs_list(fk::candidate_pairs(cs, neighbors, footprints(cs).get()));
      },
      "cams"_a, "neighbors"_a = 10);

  // ------------------------------------------------------------ matching
  m.def(
      "match_all",
      [](nb::handle feats, nb::handle pairs, nb::handle progress, nb::handle ck, nb::handle key,
         bool root_sift) {
        std::vector<fk::ImageFeatures> fs;
        std::vector<nb::object> keep;  // the arrays the engine reads in place
        for (nb::handle e : feats) fs.push_back(feats_of(e, keep));
        std::vector<fk::Pair> ps;
        std::vector<nb::object> keys;
        for (nb::handle p : pairs) {
          ps.push_back(pair_of(p));
          keys.push_back(nb::borrow(p));
        }
        velmora::Progress prog = glue::progress_fn(progress);
        // Matches of RootSIFT descriptors are stored apart from the plain ones.
        nb::object mkey = nb::borrow(key);
        if (root_sift && !key.is_none() && nb::len(nb::str(key)) > 0)
          mkey = nb::str("{}|root_sift").attr("format")(key);
        std::shared_ptr<fk::MatchStore> store = match_store(ck, mkey);
        std::function<double()> interval = [] {
          nb::gil_scoped_acquire gil;
          return glue::settings_float(mod_attr("MATCH_SAVE_S"), "MATCH_SAVE_S");
        };
        fk::MatchParams mp;
        mp.root_sift = root_sift;
        fk::PairMatches got =
            glue::nogil([&] { return fk::match_all(fs, ps, prog, store.get(), interval, mp); });
        // Keys are the caller's own pair objects, in the order of `pairs`.
        nb::dict out;
        size_t k = 0;
        for (const auto& [pr, idx] : got) {
          while (k < ps.size() && ps[k] != pr) ++k;
          out[k < ps.size() ? keys[k] : py_pair(pr)] = np_idx(idx);
        }
        return out;
      },
      "feats"_a, "pairs"_a, "progress"_a = print, "ck"_a.none() = nb::none(),
      "key"_a.none() = nb::none(), "root_sift"_a = false);

  // The guided second pass of rejected neighbour pairs: `matches` (as match_all gave them)
  // with the pairs it adds.
  m.def(
      "guided_matches",
      [](nb::handle cams, nb::handle feats, nb::handle pairs, nb::handle matches, bool root_sift) {
        std::vector<velmora::scene::Camera> cs = cams_of(cams);
        std::vector<fk::ImageFeatures> fs;
        std::vector<nb::object> keep;
        for (nb::handle e : feats) fs.push_back(feats_of(e, keep));
        std::vector<fk::Pair> ps;
        for (nb::handle p : pairs) ps.push_back(pair_of(p));
        fk::PairMatches ms = glue::matches_from_py(matches);
        fk::MatchParams mp;
        mp.root_sift = root_sift;
        fk::PairMatches got =
            glue::nogil([&] { return fk::guided_second_pass(cs, fs, ps, ms, mp); });
        return glue::matches_to_py(got);
      },
      "cams"_a, "feats"_a, "pairs"_a, "matches"_a, "root_sift"_a = false);

  // ------------------------------------------------------------ tracks
  m.def(
      "build_tracks",
      [](nb::handle matches, int n_cams, nb::handle feats) {
        std::vector<long long> counts;
        for (nb::handle e : feats) {
          nb::object pts = e[0];
          counts.push_back(pts.is_none() ? 0 : (long long)nb::len(pts));
        }
        fk::PairMatches ms;
        nb::object items = matches.attr("items")();
        for (nb::handle kv : items) ms.emplace_back(pair_of(kv[0]), idx_of(kv[1]));
        std::vector<fk::Track> tracks =
            glue::nogil([&] { return fk::build_tracks(ms, n_cams, counts); });
        nb::list out;
        for (const auto& t : tracks) {
          nb::list tr;
          for (const auto& o : t) tr.append(nb::make_tuple(o.first, o.second));
          out.append(tr);
        }
        return out;
      },
      "matches"_a, "n_cams"_a, "feats"_a);

  // ------------------------------------------------------------ failure text
  m.def(
      "_explain_failure",
      [](nb::handle cams, nb::handle feats, nb::handle pairs, nb::handle matches) {
        std::vector<velmora::scene::Camera> cs;
        for (nb::handle c : cams) {
          velmora::scene::Camera x;
          x.path = nb::cast<std::string>(nb::str(c.attr("path")));
          x.R = mat3(c.attr("R0"));
          x.C = vec3(c.attr("C0"));
          cs.push_back(std::move(x));
        }
        std::vector<bool> has;
        for (nb::handle e : feats) has.push_back(!nb::borrow(e[0]).is_none());
        std::vector<fk::Pair> matched;
        for (nb::handle k : matches) matched.push_back(pair_of(k));
        const double min_angle = glue::settings_float(mod_attr("MIN_RAY_ANGLE"), "MIN_RAY_ANGLE");
        nb::object fp = nb::module_::import_("velmora.core.footprint");
        const double far = glue::settings_float(fp.attr("FAR_RANGE"), "FAR_RANGE");
        std::string text = fk::explain_failure(cs, has, nb::len(pairs), matched, min_angle, far);
        return nb::str(text.c_str(), text.size());
      },
      "cams"_a, "feats"_a, "pairs"_a, "matches"_a);
}

}  // namespace velmora::fennik_py
