// velmora.photo.fennik: structure from motion. This file holds the module's load and the
// first half of the chain: cameras, features with checkpoints, candidate pairs, pair
// matching, tracks, the camera-model functions and the failure explanation.
#include <nanobind/stl/pair.h>
#include <nanobind/stl/tuple.h>

#include <cerrno>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "glue/glue.hpp"
#include "photo/fennik/camera_model.hpp"
#include "photo/fennik/cameras.hpp"
#include "photo/fennik/explain.hpp"
#include "photo/fennik/features.hpp"
#include "photo/fennik/matching.hpp"
#include "photo/fennik/pairs.hpp"
#include "photo/fennik/settings.hpp"
#include "photo/fennik/tracks.hpp"

// The geometric core (triangulation, filters, ground-plane start, solver), the bundle
// adjustment with resection, and the reconstruction driver each have their own binding
// file, included here.
namespace nb = nanobind;
#include "photo/fennik_ba.inc"
#include "photo/fennik_driver.inc"
#include "photo/fennik_solver.inc"

namespace nb = nanobind;
namespace glue = velmora::glue;
namespace fk = velmora::fennik;
using namespace nb::literals;
using fk::Settings;

namespace {

// The settings table is split around BA_SUB, a tuple of integers, which is put on the
// module by hand in its place.
glue::Settings<Settings> kHead = {
    {"BA_EXACT", &Settings::BA_EXACT},
};
glue::Settings<Settings> kTail = {
    {"LSMR_TOL", &Settings::LSMR_TOL},
    {"FOCAL_SIGMA_CAL", &Settings::FOCAL_SIGMA_CAL},
    {"FOCAL_SIGMA", &Settings::FOCAL_SIGMA},
};
glue::Settings<Settings> kRest = {
    {"MATCH_SAVE_S", &Settings::MATCH_SAVE_S},
    {"SANE_FAR", &Settings::SANE_FAR},
    {"MIN_RAY_ANGLE", &Settings::MIN_RAY_ANGLE},
    {"RESCUE", &Settings::RESCUE},
    {"TWO_VIEW", &Settings::TWO_VIEW},
    {"RESCUE_PASSES", &Settings::RESCUE_PASSES},
    {"REG_MIN_OBS", &Settings::REG_MIN_OBS},
    {"BA_CK", &Settings::BA_CK},
    {"BA_STEPS", &Settings::BA_STEPS},
};

nb::handle g_module;  // velmora.photo.fennik itself

// Looks the attribute up at the moment of the call, so a value or helper module replaced on fennik
// by the host takes effect at once. It touches Python, so code called from the engine must take
// the GIL first.
nb::object mod_attr(const char* name) { return nb::borrow(g_module).attr(name); }
nb::object builtins() { return nb::module_::import_("builtins"); }
nb::object numpy() { return nb::module_::import_("numpy"); }

// ---------------------------------------------------------------- conversions

// The file-system form of a path (text, bytes or path object).
std::string fs_path(nb::handle path) {
  // fsencode gives the bytes the file system uses, so names that are not valid Unicode text
  // survive. The length is passed along instead of relying on a terminator.
  nb::bytes b = nb::borrow<nb::bytes>(nb::module_::import_("os").attr("fsencode")(path));
  return std::string(b.c_str(), b.size());
}

nb::object as_f64(nb::handle a) {
  return numpy().attr("ascontiguousarray")(a, "dtype"_a = "float64");
}

Eigen::Matrix3d mat3(nb::handle a) {
  nb::object arr = as_f64(a);
  if (nb::cast<size_t>(arr.attr("ndim")) != 2 || nb::cast<size_t>(arr.attr("size")) != 9)
    throw velmora::ValueError("expected a 3 x 3 matrix");
  // m is a view on arr's memory, so arr has to live until the copy is done. The copy goes element
  // by element because Matrix3d stores columns first while the NumPy array stores rows first.
  cv::Mat m = glue::mat_view(arr);
  Eigen::Matrix3d out;
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) out(r, c) = m.at<double>(r, c);
  return out;
}

Eigen::Vector3d vec3(nb::handle a) {
  // Flattening first lets shapes (3,), (1, 3) and (3, 1) all pass; only the number of values is
  // checked.
  nb::object arr = numpy().attr("ravel")(as_f64(a));
  if (nb::cast<size_t>(arr.attr("size")) != 3) throw velmora::ValueError("expected three values");
  Eigen::Vector3d v;
  for (int i = 0; i < 3; ++i) v[i] = nb::cast<double>(arr[i]);
  return v;
}

nb::object np_mat3(const Eigen::Matrix3d& M) {
  std::vector<double> v(9);
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) v[(size_t)(r * 3 + c)] = M(r, c);
  return glue::vec_to_numpy(std::move(v), {3, 3});
}

nb::object np_vec(const double* p, size_t n) {
  return glue::vec_to_numpy(std::vector<double>(p, p + n), {n});
}

// The C++ view of a Cam record, as the reconstruction functions read it.
fk::Cam cam_of(nb::handle c) {
  fk::Cam out;
  out.path = nb::cast<std::string>(nb::str(c.attr("path")));
  out.w = nb::cast<int>(c.attr("w"));
  out.h = nb::cast<int>(c.attr("h"));
  out.K = mat3(c.attr("K"));
  out.R0 = mat3(c.attr("R0"));
  out.C0 = vec3(c.attr("C0"));
  return out;
}

std::vector<fk::Cam> cams_of(nb::handle cams) {
  std::vector<fk::Cam> out;
  for (nb::handle c : cams) out.push_back(cam_of(c));
  return out;
}

std::vector<double> dist_terms(nb::handle k) {
  std::vector<double> out;
  if (k.is_none()) return out;
  for (nb::handle x : k) out.push_back(nb::cast<double>(builtins().attr("float")(x)));
  return out;
}

// Lens data of a Meta record, when present and not empty.
std::optional<std::array<double, 9>> dewarp_of(nb::handle m) {
  nb::object d = nb::getattr(m, "dewarp", nb::none());
  if (d.is_none() || nb::len(d) == 0) return std::nullopt;
  // Starts as zeros, so lens data of five values leave the last four at 0. Values after the ninth
  // are ignored, and fewer than four are refused below.
  std::array<double, 9> out{};
  size_t i = 0;
  for (nb::handle x : d) {
    if (i >= 9) break;
    out[i++] = nb::cast<double>(builtins().attr("float")(x));
  }
  if (i < 4) throw velmora::ValueError("lens data hold fewer than four values");
  return out;
}

// Keypoints or descriptors as a float matrix over the memory of a contiguous numpy
// array (converted only when its type or layout differ). The array that owns the memory
// is appended to `keep`, which must outlive the matrix; nobody writes to it meanwhile.
cv::Mat float_view(nb::handle a, bool keep_f64, std::vector<nb::object>& keep) {
  nb::object arr = numpy().attr("asarray")(a);
  // keep_f64 marks keypoints: they stay in double precision when they arrive that way, and an
  // input that is not 2-D is reshaped to two columns. Descriptors become float32 in any case, with
  // 128 columns. Integer keypoints also become float32.
  const bool f64 = keep_f64 && nb::cast<std::string>(arr.attr("dtype").attr("str")) == "<f8";
  arr = numpy().attr("ascontiguousarray")(arr, "dtype"_a = f64 ? "float64" : "float32");
  if (nb::cast<size_t>(arr.attr("ndim")) != 2) arr = arr.attr("reshape")(-1, keep_f64 ? 2 : 128);
  keep.push_back(arr);
  return glue::mat_view(arr);
}

nb::object feats_pair(const fk::ImageFeatures& f) {
  if (!f.present) return nb::make_tuple(nb::none(), nb::none());
  return nb::make_tuple(glue::mat_to_numpy(f.pts), glue::mat_to_numpy(f.des));
}

fk::ImageFeatures feats_of(nb::handle entry, std::vector<nb::object>& keep) {
  fk::ImageFeatures f;
  nb::object pts = entry[0], des = entry[1];
  // If either half is None the photograph counts as having no features, and present is left as the
  // default object has it. Otherwise both matrices may point into arrays held by keep, so keep
  // must stay alive as long as f is used.
  if (pts.is_none() || des.is_none()) return f;
  f.pts = float_view(pts, true, keep);
  f.des = float_view(des, false, keep);
  f.present = true;
  return f;
}

fk::MatchIdx idx_of(nb::handle a) {
  nb::object arr = numpy().attr("ascontiguousarray")(a, "dtype"_a = "int64");
  // An empty input of whatever shape becomes a 0 x 2 matrix. Other inputs are read as rows of two,
  // so the flat list 0, 5, 3, 7 gives the rows (0, 5) and (3, 7).
  if (nb::cast<size_t>(arr.attr("size")) == 0) return fk::MatchIdx(0, 2);
  arr = arr.attr("reshape")(-1, 2);
  const size_t n = nb::cast<size_t>(arr.attr("shape")[0]);
  nb::ndarray<const std::int64_t, nb::c_contig> v = nb::cast<nb::ndarray<const std::int64_t, nb::c_contig>>(arr);
  fk::MatchIdx m((Eigen::Index)n, 2);
  std::copy(v.data(), v.data() + 2 * n, m.data());
  return m;
}

nb::object np_idx(const fk::MatchIdx& m) {
  std::vector<std::int64_t> v(m.data(), m.data() + m.size());
  return glue::vec_to_numpy(std::move(v), {(size_t)m.rows(), 2});
}

fk::Pair pair_of(nb::handle p) {
  return {nb::cast<int>(p[0]), nb::cast<int>(p[1])};
}

nb::object py_pair(const fk::Pair& p) { return nb::make_tuple(p.first, p.second); }

// An OSError raised by the host's checkpoint code becomes the engine's OSError (which
// the engine may swallow); anything else passes unchanged.
template <class F>
auto host_io(F&& f) {
  try {
    return f();
  } catch (nb::python_error& e) {
    if (e.matches(PyExc_OSError)) {
      // An OSError built from a message alone has errno None; EIO then stands in, so the engine's
      // error still has a code. The Python object is read here, so host_io() must be called with
      // the GIL held.
      int err = EIO;
      nb::object v = nb::borrow(e.value());
      nb::object en = nb::getattr(v, "errno", nb::none());
      if (!en.is_none()) err = nb::cast<int>(en);
      throw velmora::OSError(err, nb::cast<std::string>(nb::str(v)));
    }
    throw;
  }
}

// ---------------------------------------------------------------- feature store

class PyFeatureStore final : public fk::FeatureStore {
 public:
  PyFeatureStore(nb::handle ck, std::vector<std::string> paths)
      : ck_(ck), paths_(std::move(paths)), reused_(paths_.size()), owners_(paths_.size()) {}

  // A Location is an opaque holder for the Python object that feature_file() returns; the engine
  // just hands it back to load() and save(). Null means that there is no file for this camera.
  Location locate(size_t cam, int nfeat, int side) override {
    nb::gil_scoped_acquire gil;
    nb::object fp = mod_attr("resume").attr("feature_file")(ck_obj(), nb::str(paths_[cam].c_str()),
                                                            nfeat, side);
    if (fp.is_none()) return nullptr;
    return std::make_shared<glue::PyRef>(fp);
  }

  std::optional<fk::ImageFeatures> load(size_t cam, const Location& fp) override {
    nb::gil_scoped_acquire gil;
    nb::object got = mod_attr("resume").attr("load_features")(handle(fp));
    // Only the object False means that nothing is stored. A stored pair of None values is a real
    // result, a photograph without features, and passes through feats_of() as such, so it is not
    // computed again for want of a value.
    if (got.ptr() == Py_False) return std::nullopt;
    // Reused unchanged: the stored arrays themselves go back to the caller, and the
    // engine reads them in place.
    reused_[cam] = glue::PyRef(got);
    std::vector<nb::object> keep;
    fk::ImageFeatures f = feats_of(got, keep);
    // feats_of() may have converted an array to another type or layout, and f then points into
    // that new array, not into the stored one. Keeping the arrays in the store means the store
    // must outlive the features the engine got from it.
    owners_[cam] = glue::PyRef(nb::tuple(nb::cast(keep)));
    return f;
  }

  void save(const Location& fp, const fk::ImageFeatures& f) override {
    nb::gil_scoped_acquire gil;
    nb::object pr = feats_pair(f);
    host_io([&] {
      mod_attr("resume").attr("save_features")(handle(fp), pr[0], pr[1]);
      return 0;
    });
  }

  // partial() calls into ck_ without a test of its own, so it relies on this having returned true.
  bool reports() override { return static_cast<bool>(ck_) && !ck_.get().is_none(); }

  void partial(long long done, long long total) override {
    nb::gil_scoped_acquire gil;
    ck_.get().attr("partial")("features", done, total);
  }

  // The Python pair stored for a reused camera, if any.
  nb::handle reused(size_t cam) const { return reused_[cam].get(); }

 private:
  nb::object ck_obj() const { return nb::borrow(ck_.get()); }
  static nb::object handle(const Location& fp) {
    if (!fp) return nb::none();
    return nb::borrow(static_cast<glue::PyRef*>(fp.get())->get());
  }

  glue::PyRef ck_;
  std::vector<std::string> paths_;
  std::vector<glue::PyRef> reused_;
  std::vector<glue::PyRef> owners_;  // arrays the engine's reused features point into
};

// Installs brasken's FEATURE_SIDE for one call and puts the old value back, also when
// the call ends in an error.
class FeatureSideGuard {
 public:
  // The old value is read before the new one is set. Should either step throw, the destructor does
  // not run, and nothing needs undoing because the assignment did not succeed.
  FeatureSideGuard(nb::handle brasken, nb::handle side) : g_(nb::borrow(brasken)) {
    old_ = g_.attr("FEATURE_SIDE");
    g_.attr("FEATURE_SIDE") = side;
  }
  ~FeatureSideGuard() {
    // The destructor may run while another exception is on its way, and a second one leaving it
    // would end the process. A failure to restore is therefore swallowed.
    try {
      g_.attr("FEATURE_SIDE") = old_;
    } catch (...) {
    }
  }

 private:
  nb::object g_, old_;
};

// ---------------------------------------------------------------- match store

class PyMatchStore final : public fk::MatchStore {
 public:
  PyMatchStore(nb::handle ck, nb::handle key) : ck_(nb::borrow(ck)), key_(nb::borrow(key)) {}

  // Resuming needs a checkpoint and a key that Python counts as true. A truth test that itself
  // fails gives -1, which is passed on as the Python error and not taken for false.
  bool resumable() override {
    nb::gil_scoped_acquire gil;
    if (ck_.is_none() || key_.is_none()) return false;
    int t = PyObject_IsTrue(key_.ptr());
    if (t < 0) throw nb::python_error();
    return t == 1;
  }

  // Loaded pairs are handed to the engine but not copied into out_py_. The counters still stand at
  // zero afterwards, so the first save() converts everything it is given, including earlier
  // results that the engine passes back.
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
    if (ck_.is_none() || key_.is_none()) return false;
    // active is read again at each call, so a checkpoint switched on or off during a run is
    // noticed. Unlike resumable(), this does not ask whether the key is true, just that it is not
    // None.
    nb::object a = ck_.attr("active");
    int t = PyObject_IsTrue(a.ptr());
    if (t < 0) throw nb::python_error();
    return t == 1;
  }

  void save(const fk::PairMatches& out, const std::vector<fk::Pair>& tried) override {
    nb::gil_scoped_acquire gil;
    // out and tried only grow: convert what is new since the last save.
    for (; n_out_ < out.size(); ++n_out_) out_py_[py_pair(out[n_out_].first)] = np_idx(out[n_out_].second);
    for (; n_tried_ < tried.size(); ++n_tried_) tried_py_.add(py_pair(tried[n_tried_]));
    // The host gets copies of the dict and the set, so a later save() that adds to out_py_ does
    // not change what an earlier one handed over. With 200 entries converted and 350 in out, the
    // loop above converts entries 200 to 349, and the copy holds all 350. The index arrays
    // themselves are shared, not copied.
    nb::object snapshot_out = builtins().attr("dict")(out_py_);
    nb::object snapshot_tried = builtins().attr("set")(tried_py_);
    host_io([&] {
      mod_attr("resume").attr("save_matches")(ck_, key_, snapshot_out, snapshot_tried);
      return 0;
    });
  }

  void partial(long long tried, long long total) override {
    nb::gil_scoped_acquire gil;
    host_io([&] {
      ck_.attr("partial")("matching", tried, total);
      return 0;
    });
  }

  void done() override {
    nb::gil_scoped_acquire gil;
    host_io([&] {
      ck_.attr("done")("matching", key_);
      return 0;
    });
  }

 private:
  nb::object ck_, key_;
  nb::dict out_py_;
  nb::set tried_py_;
  size_t n_out_ = 0, n_tried_ = 0;
};

// ---------------------------------------------------------------- footprints

// The oblique pairing's geometry through the footprint module and Shapely polygons.
class PyFootprints final : public fk::FootprintOracle {
 public:
  explicit PyFootprints(nb::handle cams) : cams_(nb::borrow(cams)) {}

  bool enabled() override {
    // Stores the module that sees_nadir() and build_footprints() call through, so enabled() has to
    // run before either of them. TRUE_FOOTPRINT is read again each time.
    fp_ = nb::module_::import_("velmora.core.footprint");
    nb::object t = fp_.attr("TRUE_FOOTPRINT");
    int v = PyObject_IsTrue(t.ptr());
    if (v < 0) throw nb::python_error();
    return v == 1;
  }

  bool sees_nadir(size_t i) override {
    nb::object c = cams_[i];
    nb::object K = c.attr("K");
    // The arguments taken from K are the two focal lengths on its diagonal and then the principal
    // point in its last column, in the order the footprint module expects them.
    nb::object r = fp_.attr("sees_nadir")(c.attr("R0"), K[nb::make_tuple(0, 0)], K[nb::make_tuple(1, 1)],
                                          K[nb::make_tuple(0, 2)], K[nb::make_tuple(1, 2)], c.attr("w"),
                                          c.attr("h"));
    int v = PyObject_IsTrue(r.ptr());
    if (v < 0) throw nb::python_error();
    return v == 1;
  }

  void build_footprints() override {
    const size_t n = nb::len(cams_);
    polys_.clear();
    bounds_.clear();
    areas_.assign(n, 0.0);
    for (size_t i = 0; i < n; ++i) {
      nb::object c = cams_[i];
      nb::object K = c.attr("K");
      nb::object p = fp_.attr("polygon")(c.attr("R0"), c.attr("C0"), K[nb::make_tuple(0, 0)],
                                         K[nb::make_tuple(1, 1)], K[nb::make_tuple(0, 2)],
                                         K[nb::make_tuple(1, 2)], c.attr("w"), c.attr("h"), 0.0);
      std::array<double, 4> b{0, 0, 0, 0};
      // A camera without a polygon still gets an entry in all three vectors: None, area 0 and a
      // box of zeros. That keeps index i pointing at the same camera everywhere. Callers must ask
      // has_footprint() before intersection_area(), which calls a method on the polygon.
      if (!p.is_none()) {
        areas_[i] = nb::cast<double>(p.attr("area"));
        nb::object bd = p.attr("bounds");
        for (size_t k = 0; k < 4; ++k) b[k] = nb::cast<double>(bd[k]);
      }
      polys_.push_back(p);
      bounds_.push_back(b);
    }
  }

  bool has_footprint(size_t i) override { return !polys_[i].is_none(); }
  double area(size_t i) override { return areas_[i]; }
  double intersection_area(size_t a, size_t b) override {
    // Footprints whose boxes do not overlap share no area: no polygon operation needed.
    const auto &A = bounds_[a], &B = bounds_[b];
    // Boxes that merely touch count as apart. With A = (0, 0, 10, 10) and B = (10, 0, 20, 10), A's
    // right edge 10 is not beyond B's left edge 10, so the result is 0 without a call into
    // Shapely.
    if (A[2] <= B[0] || B[2] <= A[0] || A[3] <= B[1] || B[3] <= A[1]) return 0.0;
    return nb::cast<double>(polys_[a].attr("intersection")(polys_[b]).attr("area"));
  }

 private:
  nb::object cams_, fp_;
  std::vector<nb::object> polys_;
  std::vector<std::array<double, 4>> bounds_;  // (minx, miny, maxx, maxy)
  std::vector<double> areas_;
};

nb::object pairs_list(const std::vector<fk::Pair>& v) {
  nb::list out;
  for (const auto& p : v) out.append(py_pair(p));
  return out;
}

// ---------------------------------------------------------------- undistortion

nb::object undistort_array(nb::handle pts, const Eigen::Matrix3d& K, double f,
                           const std::vector<double>& k) {
  // Without distortion the caller gets back the very object passed in, with neither a copy nor a
  // reshape, so writing to the result would also change the input.
  if (!fk::has_distortion(k)) return nb::borrow(pts);
  nb::object arr = numpy().attr("asarray")(pts);
  nb::object dtype = arr.attr("dtype");
  // float32 points are handled in single precision from start to end. Other types are computed in
  // double and cast back to the caller's dtype at the end; for float64 that last step makes no
  // copy.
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

VELMORA_MODULE(fennik, m) {
  using namespace nb::literals;
  glue::init_module(m);
  // Set before the binding steps below, because mod_attr() and everything built on it look names
  // up through this handle.
  g_module = m;

  // Imports, in load order. The engine works with the C++ libraries; of the Python
  // libraries only NumPy crosses the boundary.
  glue::bind_import(m, "argparse", "argparse");
  glue::bind_import(m, "json", "json");
  glue::bind_import(m, "math", "math");
  glue::bind_import(m, "os", "os");
  glue::bind_import(m, "time", "time");
  m.attr("Path") = nb::module_::import_("pathlib").attr("Path");
  glue::bind_import(m, "np", "numpy");
  glue::bind_import(m, "quistle", "velmora.core.quistle");
  glue::bind_import(m, "resume", "velmora.core.resume");
  glue::bind_import(m, "g", "velmora.photo.brasken");

  // Settings, in order; the environment is read here, once.
  Settings s;
  // Values from the environment must be in s before the table that holds them is defined: define()
  // publishes what s contains at that moment, and s is a local that is gone after loading. The
  // same order holds for kTail and kRest below.
  s.BA_EXACT = glue::env_switch_exact1("VELMORA_BA_EXACT", true);
  kHead.define(m, s);
  {
    // A bad piece or fewer than three numbers fail the import with a ValueError.
    s.BA_SUB = fennik_ba::env_ba_sub();
    nb::list sub;
    for (long long v : s.BA_SUB) sub.append(v);
    m.attr("BA_SUB") = nb::tuple(sub);
  }
  s.FOCAL_SIGMA_CAL = glue::env_float("VELMORA_SIGF", s.FOCAL_SIGMA_CAL);
  kTail.define(m, s);
  glue::make_record_class(m, "Cam");
  s.RESCUE = glue::env_switch("VELMORA_FENNIK_RESCUE", true);
  s.TWO_VIEW = glue::env_switch("VELMORA_FENNIK_2VIEW", false);
  s.RESCUE_PASSES = glue::env_int("VELMORA_FENNIK_RESCUE_PASSES", s.RESCUE_PASSES);
  // Has to precede the two binders that follow, since they take load-time defaults from settings
  // published here.
  kRest.define(m, s);
  // Read SANE_FAR and REG_MIN_OBS now, as load-time defaults.
  bind_solver(m);
  bind_ba(m);

  // The built-in print is fetched once, at load, and becomes the default for progress. Replacing
  // builtins.print later does not change that default.
  nb::object print = builtins().attr("print");

  // ------------------------------------------------------------ camera model
  m.def(
      "rodrigues_batch",
      [](nb::handle w) {
        nb::object arr = as_f64(w);
        // A single rotation vector must be passed as one row, [[x, y, z]]; a flat list of three
        // numbers is 1-D and is refused.
        if (nb::cast<size_t>(arr.attr("ndim")) != 2 || nb::cast<size_t>(arr.attr("shape")[1]) != 3)
          throw velmora::ValueError("rotation vectors must form an (n, 3) array");
        const size_t n = nb::cast<size_t>(arr.attr("shape")[0]);
        auto v = nb::cast<nb::ndarray<const double, nb::c_contig>>(arr);
        Eigen::Map<const fk::RotVecs> map(v.data(), (Eigen::Index)n, 3);
        std::vector<Eigen::Matrix3d> Rs = fk::rodrigues_batch(map);
        std::vector<double> out(n * 9);
        // Matrices are laid out one after another, rows first, whatever Eigen's own storage order
        // is. Element (1, 0) of matrix 2 lands at 2 * 9 + 1 * 3 + 0 = 21.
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
        // Tested before K is converted, so without distortion K is not looked at and the caller's
        // own points object is returned.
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
            // Only the focal length passed separately is scaled; K itself goes in as stored. With
            // K(0, 0) = 3000 and sf = 0.01 the focal length used is 3030.
            out.append(nb::make_tuple(undistort_array(pts, K, K(0, 0) * (1.0 + sf), kk), des));
          }
          // Counts photographs without features too, so that cams[i] stays the camera belonging to
          // the current entry of feats.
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
        // Latitude and longitude are read for the whole list first, so a bad position in a later
        // record is reported before any other bad field in an earlier one. recs keeps the Python
        // objects, which lets metas be a one-pass iterator.
        for (nb::handle mm : metas) {
          recs.push_back(nb::borrow(mm));
          fk::CamMeta c;
          c.lat = nb::cast<double>(builtins().attr("float")(mm.attr("lat")));
          c.lon = nb::cast<double>(builtins().attr("float")(mm.attr("lon")));
          in.push_back(c);
        }
        for (size_t i = 0; i < recs.size(); ++i) {
          nb::handle mm = recs[i];
          fk::CamMeta& c = in[i];
          c.path = nb::cast<std::string>(nb::str(mm.attr("path")));
          c.w = nb::cast<int>(mm.attr("w"));
          c.h = nb::cast<int>(mm.attr("h"));
          c.dewarp = dewarp_of(mm);
          // The plain focal length is read just when there is no lens data, so a meta with dewarp
          // may lack a usable f. A missing roll counts as 0, while the other attributes read here
          // are required.
          if (!c.dewarp) c.f = nb::cast<double>(builtins().attr("float")(mm.attr("f")));
          c.yaw = nb::cast<double>(builtins().attr("float")(mm.attr("yaw")));
          c.pitch = nb::cast<double>(builtins().attr("float")(mm.attr("pitch")));
          c.roll = nb::cast<double>(builtins().attr("float")(nb::getattr(mm, "roll", nb::float_(0.0))));
          c.alt = nb::cast<double>(builtins().attr("float")(mm.attr("alt")));
          c.pos_sigma = nb::cast<double>(builtins().attr("float")(mm.attr("pos_sigma")));
        }
        fk::CamSet set = glue::nogil([&] { return fk::build_cams(in); });
        nb::object Cam = mod_attr("Cam");
        nb::list cams;
        for (size_t i = 0; i < recs.size(); ++i) {
          nb::handle mm = recs[i];
          const fk::Cam& c = set.cams[i];
          nb::object rec = Cam();
          // Camera i of the result belongs to meta i. The path, size and sigma are the meta's own
          // Python objects, so their types survive; K, R0 and C0 are new arrays made from the
          // computed values.
          rec.attr("meta") = mm;
          rec.attr("path") = mm.attr("path");
          rec.attr("w") = mm.attr("w");
          rec.attr("h") = mm.attr("h");
          rec.attr("K") = np_mat3(c.K);
          rec.attr("R0") = np_mat3(c.R0);
          rec.attr("C0") = np_vec(c.C0.data(), 3);
          rec.attr("sig") = mm.attr("pos_sigma");
          cams.append(rec);
        }
        return nb::make_tuple(cams, np_vec(set.origin.data(), 2), set.epsg);
      },
      "metas"_a);

  // ------------------------------------------------------------ features
  m.def(
      "extract_features",
      [](nb::handle cams, int nfeat, int side, nb::handle progress, nb::handle ck) {
        std::vector<fk::FeatureMeta> metas;
        std::vector<std::string> paths;
        for (nb::handle c : cams) {
          fk::FeatureMeta fm;
          nb::object meta = c.attr("meta");
          // Two forms of the path are kept. The file-system bytes go with the image data handed to
          // the feature code, while the plain text from the Cam record goes to the store, which
          // passes it to feature_file().
          fm.path = fs_path(meta.attr("path"));
          fm.w = nb::cast<int>(meta.attr("w"));
          fm.h = nb::cast<int>(meta.attr("h"));
          fm.dewarp = dewarp_of(meta);
          metas.push_back(std::move(fm));
          paths.push_back(nb::cast<std::string>(nb::str(c.attr("path"))));
        }
        nb::object g = mod_attr("g");
        PyFeatureStore store(ck, paths);
        velmora::Progress prog = glue::progress_fn(progress);
        std::vector<fk::ImageFeatures> feats;
        {
          // The guard lives for this block alone and is destroyed after glue::nogil() has
          // returned, when the GIL is held again, which restoring a Python attribute needs. The
          // value is read back once below, so worker code uses a C++ number and does not touch the
          // module.
          FeatureSideGuard guard(g, nb::int_(side));
          const long long feature_side = glue::settings_int(g.attr("FEATURE_SIDE"), "FEATURE_SIDE");
          fk::ComputeFeatures compute = [&](size_t i, cv::SIFT& sift) {
            return fk::compute_features(metas[i], sift, feature_side);
          };
          feats = glue::nogil([&] {
            return fk::extract_features(metas.size(), nfeat, side, compute, store, prog);
          });
        }
        nb::list out;
        for (size_t i = 0; i < feats.size(); ++i) {
          // A camera taken from the checkpoint returns the stored arrays themselves, without a
          // copy and with their original dtype. Other cameras get arrays made from the engine's
          // matrices. A stored pair with no points is returned as (None, None).
          nb::handle r = store.reused(i);
          if (r.is_valid()) {
            nb::object pts = r[0], des = r[1];
            out.append(pts.is_none() ? nb::make_tuple(nb::none(), nb::none()) : nb::make_tuple(pts, des));
          } else {
            out.append(feats_pair(feats[i]));
          }
        }
        return out;
      },
      "cams"_a, "nfeat"_a = 6000, "side"_a = 2400, "progress"_a = print, "ck"_a.none() = nb::none());

  // ------------------------------------------------------------ pairs
  m.def(
      "_oblique_pairs",
      [](nb::handle cams, int neighbors) {
        std::vector<fk::Cam> cs = cams_of(cams);
        // PyFootprints calls Python without taking the GIL, so the engine call that uses it must
        // not be wrapped in glue::nogil(). The same holds for candidate_pairs below.
        PyFootprints fp(cams);
        std::set<fk::Pair> got = fk::oblique_pairs(cs, neighbors, &fp);
        nb::set out;
        for (const auto& p : got) out.add(py_pair(p));
        return out;
      },
      "cams"_a, "neighbors"_a = 10);

  m.def(
      "candidate_pairs",
      [](nb::handle cams, int neighbors) {
        std::vector<fk::Cam> cs = cams_of(cams);
        PyFootprints fp(cams);
        return pairs_list(fk::candidate_pairs(cs, neighbors, &fp));
      },
      "cams"_a, "neighbors"_a = 10);

  // ------------------------------------------------------------ matching
  m.def(
      "match_all",
      [](nb::handle feats, nb::handle pairs, nb::handle progress, nb::handle ck, nb::handle key) {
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
        PyMatchStore store(ck, key);
        // The engine runs without the GIL, so this callback takes it. The setting is looked up at
        // each call, which lets the host change the save interval while matching is under way.
        std::function<double()> interval = [] {
          nb::gil_scoped_acquire gil;
          return glue::settings_float(mod_attr("MATCH_SAVE_S"), "MATCH_SAVE_S");
        };
        fk::PairMatches got = glue::nogil([&] { return fk::match_all(fs, ps, prog, &store, interval); });
        // Keys are the caller's own pair objects, in the order of `pairs`.
        nb::dict out;
        // k moves forward through ps and does not go back, so results are expected in the order of
        // pairs, with gaps allowed. For pairs (0, 1), (0, 2), (1, 2) and results (0, 1), (1, 2), k
        // stops at 0, then passes 1 and stops at 2. If a pair is not found, k ends at ps.size()
        // and that key and the later ones are new tuples.
        size_t k = 0;
        for (const auto& [pr, idx] : got) {
          while (k < ps.size() && ps[k] != pr) ++k;
          out[k < ps.size() ? keys[k] : py_pair(pr)] = np_idx(idx);
        }
        return out;
      },
      "feats"_a, "pairs"_a, "progress"_a = print, "ck"_a.none() = nb::none(),
      "key"_a.none() = nb::none());

  // ------------------------------------------------------------ tracks
  m.def(
      "build_tracks",
      [](nb::handle matches, int n_cams, nb::handle feats) {
        std::vector<long long> counts;
        for (nb::handle e : feats) {
          nb::object pts = e[0];
          // A photograph without features counts as 0 and is not skipped, so the position in
          // counts remains the photograph's index.
          counts.push_back(pts.is_none() ? 0 : (long long)nb::len(pts));
        }
        fk::PairMatches ms;
        nb::object items = matches.attr("items")();
        for (nb::handle kv : items) ms.emplace_back(pair_of(kv[0]), idx_of(kv[1]));
        std::vector<fk::Track> tracks = glue::nogil([&] { return fk::build_tracks(ms, n_cams, counts); });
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
        std::vector<fk::Cam> cs;
        for (nb::handle c : cams) {
          // Only the path, rotation and position are filled in, so the records passed here need no
          // K, w or h.
          fk::Cam x;
          x.path = nb::cast<std::string>(nb::str(c.attr("path")));
          x.R0 = mat3(c.attr("R0"));
          x.C0 = vec3(c.attr("C0"));
          cs.push_back(std::move(x));
        }
        std::vector<bool> has;
        for (nb::handle e : feats) has.push_back(!nb::borrow(e[0]).is_none());
        std::vector<fk::Pair> matched;
        // Iterating the dict gives its keys, so the index arrays are not converted. Likewise,
        // pairs is just counted below and has to support len().
        for (nb::handle k : matches) matched.push_back(pair_of(k));
        // Both limits are read from their modules at the time of the call, so the explanation uses
        // the values in force now, including any the host has assigned since loading.
        const double min_angle = glue::settings_float(mod_attr("MIN_RAY_ANGLE"), "MIN_RAY_ANGLE");
        nb::object fp = nb::module_::import_("velmora.core.footprint");
        const double far = glue::settings_float(fp.attr("FAR_RANGE"), "FAR_RANGE");
        std::string text = fk::explain_failure(cs, has, nb::len(pairs), matched, min_angle, far);
        return nb::str(text.c_str(), text.size());
      },
      "cams"_a, "feats"_a, "pairs"_a, "matches"_a);

  bind_driver(m);
}
