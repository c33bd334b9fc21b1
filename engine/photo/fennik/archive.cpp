// The reconstruction result and its archive.
#include "photo/fennik/archive.hpp"

#include <cmath>
#include <numbers>
#include <utility>

#include "base/errors.hpp"
#include "base/stats.hpp"

namespace velmora::fennik {

// The position in this list is the entry number used by kDtypes, shape_rule and the fixed indices
// in check_result_archive (0, 6, 18, 20). Inserting or moving a name means changing all of them,
// and the order of the puts in result_archive, together.
const std::array<const char*, 27> kResultKeys = {"nobs",
                                                 "err_cam",
                                                 "R",
                                                 "C",
                                                 "f",
                                                 "K",
                                                 "X",
                                                 "origin",
                                                 "epsg",
                                                 "paths",
                                                 "sf",
                                                 "dC",
                                                 "dw",
                                                 "sig",
                                                 "err",
                                                 "k",
                                                 "uncalibrated",
                                                 "n_tracks_ba",
                                                 "n_points",
                                                 "thr_adaptive",
                                                 "pt_views",
                                                 "err_rms",
                                                 "err_med",
                                                 "drimble_ba_names",
                                                 "drimble_ba_shift",
                                                 "drimble_ba_dz",
                                                 "lidar_ctl_json"};

namespace {

// Parallel to kResultKeys. "U" stands for text of any width, so it is compared by kind and not by
// equality.
constexpr std::array<const char*, 27> kDtypes = {
    "<i8", "<f8", "<f8", "<f8", "<f8", "<f8", "<f8", "<f8", "<i8", "U", "<f8", "<f8", "<f8", "<f8",
    "<f8", "<f8", "|b1", "<i8", "<i8", "<f8", "<i2", "<f8", "<f8", "U", "<f8", "<f8", "U"};

// Shape rule of one entry: -1 any length, -2 the camera count, -3 the point count.
using Shape = std::vector<long>;
// Negative, so they cannot be confused with literal lengths such as 2 or 3 in a rule.
constexpr long kAny = -1, kCams = -2, kPts = -3;

// Gives one number per dimension, so the length of the rule is also the required rank. With 4
// cameras, entry 2 ("R") must be 4 x 3 x 3.
Shape shape_rule(size_t i) {
  switch (i) {
    case 0:
    case 1:
    case 4:
    case 9:
    case 13:
      return {kCams};
    case 2:
    case 5:
      return {kCams, 3, 3};
    case 3:
    case 11:
    case 12:
      return {kCams, 3};
    case 6:
      return {kPts, 3};
    case 7:
      return {2};
    case 14:
    case 15:
    case 23:
    case 24:
      return {kAny};
    case 20:
      return {kAny};  // the point count, or 0
    default:
      return {};  // scalars
  }
}

}  // namespace

// at() throws std::out_of_range for an entry number of 27 or more.
const char* result_dtype(size_t entry) { return kDtypes.at(entry); }

// Works in a fixed order: observation figures per camera, then the resection figures that replace
// weak ones, then poses and points, then the registration flags, which need the final counts.
Result build_result(const ResultInput& in) {
  const size_t n = in.cams.size();
  if ((size_t)in.cam.rows() != n)
    throw ValueError("camera parameters and cameras differ in number");
  if (in.oc.size() != in.err.size())
    throw ValueError("observation cameras and errors differ in number");
  Result r;

  // Per-camera observation counts and median errors of the last solve.
  std::vector<std::vector<double>> per(n);
  for (size_t o = 0; o < in.oc.size(); ++o) {
    const long long c = in.oc[o];
    // An observation whose camera index is out of range is left out of the per-camera figures but
    // still counts in err_rms and err_med below.
    if (c >= 0 && (size_t)c < n) per[(size_t)c].push_back(in.err[o]);
  }
  r.nobs.resize(n);
  r.err_cam.resize(n);
  for (size_t i = 0; i < n; ++i) {
    r.nobs[i] = (long long)per[i].size();
    // NaN marks a camera without observations, so that it is not taken for one with zero error.
    r.err_cam[i] = per[i].empty() ? std::nan("") : median(per[i]);
  }
  for (const PnpFigure& p : in.pnp) {
    if (p.cam < 0 || (size_t)p.cam >= n) throw IndexError("resected camera index out of range");
    // A resection figure replaces only a count below the threshold. With a threshold of 30, a
    // camera with 12 observations and a figure of 45 gets 45 and that figure's error; a second
    // figure for the same camera is then ignored, since 45 is enough.
    if (r.nobs[(size_t)p.cam] < in.reg_min_obs) {
      r.nobs[(size_t)p.cam] = p.n;
      r.err_cam[(size_t)p.cam] = p.e;
    }
  }

  const double deg = 180.0 / std::numbers::pi;
  scene::Reconstruction& sc = r.scene;
  sc.cameras.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    const scene::Camera& c = in.cams[i];
    const Eigen::Vector3d w = in.cam.row((Eigen::Index)i).head<3>().transpose();
    const Eigen::Vector3d dc = in.cam.row((Eigen::Index)i).tail<3>().transpose();
    // Starts from a copy so that the path, K, sigma and the other recorded fields carry over; only
    // R, C, f and k are replaced.
    scene::Camera out = c;
    // The correction multiplies from the left, so it acts after the recorded rotation.
    out.R = rodrigues(w) * c.R;
    const Eigen::Vector3d C = c.C + dc;
    // The height shift enters the centre only. dC below keeps the bare correction, so recorded
    // centre plus dC differs from C by zshift in height.
    out.C = Eigen::Vector3d(C[0], C[1], C[2] + in.zshift);
    // K stays unscaled: with K(0,0) = 3000 and sf = 0.01, f is 3030 while the stored K still says
    // 3000.
    out.f = c.K(0, 0) * (1.0 + in.sf);
    out.k = in.k;
    sc.cameras.push_back(std::move(out));
    r.dC.insert(r.dC.end(), {dc[0], dc[1], dc[2]});
    // The solve's rotation vector is in radians; dw is stored in degrees.
    r.dw.insert(r.dw.end(), {w[0] * deg, w[1] * deg, w[2] * deg});
  }

  const size_t m = (size_t)in.pts.rows();
  sc.points = scene::Points((Eigen::Index)m, 3);
  for (size_t j = 0; j < m; ++j) {
    const auto J = (Eigen::Index)j;
    sc.points(J, 0) = in.pts(J, 0);
    sc.points(J, 1) = in.pts(J, 1);
    // Without a shift the height is copied untouched; adding 0.0 would turn -0.0 into +0.0.
    sc.points(J, 2) = in.zshift != 0.0 ? in.pts(J, 2) + in.zshift : in.pts(J, 2);
  }
  sc.origin = in.origin;
  sc.epsg = in.epsg;
  // Taken after the resection figures are merged, so a camera rescued by one can count as
  // registered.
  std::vector<double> counts(r.nobs.begin(), r.nobs.end());
  sc.registered = scene::registered_flags(counts, n, (double)in.reg_min_obs);
  r.sf = in.sf;
  r.err = in.err;
  r.k = in.k;
  r.uncalibrated = in.uncal;
  r.n_tracks_ba = in.n_ba;
  r.n_points = (long long)m;
  // A missing threshold and a threshold of zero are both stored as 0.0.
  r.thr_adaptive = (in.thr_a && *in.thr_a != 0.0) ? *in.thr_a : 0.0;
  // When the track lengths do not match the points one to one, pt_views stays empty, which
  // check_result_archive accepts.
  if (in.track_lens.size() == m)
    for (long long L : in.track_lens) r.pt_views.push_back((std::int16_t)L);
  if (in.err.empty()) {
    r.err_rms = r.err_med = std::nan("");
  } else {
    double s = 0.0;
    for (double e : in.err) s += e * e;
    // Root mean square over all observations: errors of 3 and 4 give sqrt(25 / 2), about 3.54.
    r.err_rms = std::sqrt(s / (double)in.err.size());
    r.err_med = median(in.err);
  }
  if (in.prep_names) r.drimble_ba_names = *in.prep_names;
  // The shifts and the height offset are taken only when the control point names came along too;
  // otherwise the shifts stay empty and the offset 0.
  if (in.prep_names && in.gba) {
    r.drimble_ba_shift = in.gba->shift;
    r.drimble_ba_dz = in.gba->dz.value_or(0.0);
  }
  r.lidar_ctl_json = in.lidar_json;
  return r;
}

// Flattens the per-camera fields into one array each and gives them their shapes on the way out.
// The shapes come from the camera count and n_points, so n_points must equal the rows of X, and dC
// and dw must hold three values per camera, as build_result leaves them.
NpzArchive result_archive(const Result& r) {
  const size_t n = r.n_cams(), m = (size_t)r.n_points;
  std::vector<double> R, C, f, K,
      X(r.scene.points.data(), r.scene.points.data() + r.scene.points.size()), sig;
  std::vector<std::string> paths;
  for (const scene::Camera& c : r.scene.cameras) {
    scene::append_matrix(R, c.R);
    C.insert(C.end(), {c.C[0], c.C[1], c.C[2]});
    f.push_back(c.f);
    scene::append_matrix(K, c.K);
    paths.push_back(c.path);
    sig.push_back(c.sigma);
  }
  NpzArchive a;
  // Entries are appended in call order, and check_result_archive compares them place by place, so
  // the calls below must follow kResultKeys.
  auto put = [&](const char* key, NpyArray arr) { a.emplace_back(key, std::move(arr)); };
  put("nobs", NpyArray::from(r.nobs));
  put("err_cam", NpyArray::from(r.err_cam));
  put("R", NpyArray::from(R, {n, 3, 3}));
  put("C", NpyArray::from(C, {n, 3}));
  put("f", NpyArray::from(f));
  put("K", NpyArray::from(K, {n, 3, 3}));
  put("X", NpyArray::from(X, {m, 3}));
  put("origin", NpyArray::from(std::vector<double>{r.scene.origin.x(), r.scene.origin.y()}));
  put("epsg", NpyArray::scalar<std::int64_t>(r.scene.epsg));
  put("paths", NpyArray::from_strings(paths));
  put("sf", NpyArray::scalar(r.sf));
  put("dC", NpyArray::from(r.dC, {n, 3}));
  put("dw", NpyArray::from(r.dw, {n, 3}));
  put("sig", NpyArray::from(sig));
  put("err", NpyArray::from(r.err));
  put("k", NpyArray::from(r.k));
  put("uncalibrated", NpyArray::scalar(r.uncalibrated));
  put("n_tracks_ba", NpyArray::scalar<std::int64_t>(r.n_tracks_ba));
  put("n_points", NpyArray::scalar<std::int64_t>(r.n_points));
  put("thr_adaptive", NpyArray::scalar(r.thr_adaptive));
  put("pt_views", NpyArray::from(r.pt_views));
  put("err_rms", NpyArray::scalar(r.err_rms));
  put("err_med", NpyArray::scalar(r.err_med));
  put("drimble_ba_names", NpyArray::from_strings(r.drimble_ba_names));
  put("drimble_ba_shift", NpyArray::from(r.drimble_ba_shift));
  put("drimble_ba_dz", NpyArray::scalar(r.drimble_ba_dz));
  // The empty shape makes this a single text without dimensions, as shape_rule asks of the last
  // entry; the two name lists above are one-dimensional.
  put("lidar_ctl_json", NpyArray::from_strings({r.lidar_ctl_json}, {}));
  return a;
}

// Reads the result directly without building an archive, under the same key spellings as
// kResultKeys.
Facts result_figures(const Result& r) {
  std::vector<std::string> paths;
  for (const scene::Camera& c : r.scene.cameras) paths.push_back(c.path);
  Facts f;
  f.set("epsg", (long long)r.scene.epsg);
  f.set("paths", std::move(paths));
  f.set("sf", r.sf);
  f.set("uncalibrated", r.uncalibrated);
  f.set("n_tracks_ba", r.n_tracks_ba);
  f.set("n_points", r.n_points);
  f.set("thr_adaptive", r.thr_adaptive);
  f.set("err_rms", r.err_rms);
  f.set("err_med", r.err_med);
  f.set("drimble_ba_dz", r.drimble_ba_dz);
  return f;
}

EntryConversion result_entry_conversion(size_t entry, char kind, size_t size, bool objects) {
  // at() checks the entry number here, which also covers the unchecked kDtypes lookup below, since
  // both arrays have 27 elements.
  const std::string where = std::string("reconstruction entry '") + kResultKeys.at(entry) + "'";
  if (objects) throw ValueError(where + " holds Python objects; archives keep plain arrays only");
  const std::string want = kDtypes[entry];
  if (want != "U") return {EntryConversion::Cast, want};
  // Text of any width passes as it is, because the archive fixes no width.
  if (kind == 'U') return {};
  // An empty list may arrive with a numeric type, for example float64 with no elements; it holds
  // nothing to misread and is retyped as text. With elements in it, the value is refused.
  if (size != 0) throw TypeError(where + " must hold text");
  return {EntryConversion::EmptyText, "<U1"};
}

// Leaves object and text handling to the overload above and refines only its Cast answers. An
// int32 value for a "<f8" entry is cast, a float64 value for an "<i8" entry is a TypeError, and a
// float64 value for an "<f8" entry comes back as AsIs.
EntryConversion result_entry_conversion(size_t entry, char kind, const std::string& name,
                                        size_t size, bool objects, bool scalar) {
  EntryConversion c = result_entry_conversion(entry, kind, size, objects);
  if (c.how != EntryConversion::Cast) return c;
  // numpy's names of the element types entries hold, and the rank of the kinds a
  // same-kind cast may climb (unsigned to signed too, never the other way).
  static const std::pair<const char*, const char*> kNames[] = {
      {"<i8", "int64"}, {"<i2", "int16"}, {"<f8", "float64"}, {"|b1", "bool"}};
  std::string want = c.dtype;
  for (const auto& [d, n] : kNames)
    if (c.dtype == d) want = n;
  if (name == want) return {};
  const std::string ranks = "buif";
  // The second character of a dtype is its kind letter, and the position in "buif" is its rank.
  // Only kinds are compared, not widths, so int64 may go into an "<i2" entry. A kind outside the
  // four, such as complex, is not found and is refused.
  const size_t from = ranks.find(kind), to = ranks.find(c.dtype.at(1));
  if (from == std::string::npos || from > to)
    throw TypeError(std::string("Cannot cast ") + (scalar ? "scalar" : "array data") +
                    " from dtype('" + name + "') to dtype('" + want +
                    "') according to the rule 'same_kind'");
  return c;
}

// Looks at the number of entries alone; names, types and shapes are the business of
// check_result_archive.
void check_result_size(size_t n) {
  if (n != kResultKeys.size())
    throw ValueError("a reconstruction holds " + std::to_string(kResultKeys.size()) +
                     " entries, not " + std::to_string(n));
}

// Takes the camera count from "nobs" and the point count from "X", then holds each entry to its
// place, element type and shape in that order, so the first mismatch decides the message.
void check_result_archive(const NpzArchive& a) {
  if (a.size() != kResultKeys.size())
    throw ValueError("a reconstruction archive holds " + std::to_string(kResultKeys.size()) +
                     " entries, not " + std::to_string(a.size()));
  // -10 stands for a reference entry of the wrong rank. It equals no real length and none of the
  // rule markers, so entries sized by that count cannot pass by accident.
  const long n = a[0].second.shape.size() == 1 ? (long)a[0].second.shape[0] : -10;
  const long m = a[6].second.shape.size() == 2 ? (long)a[6].second.shape[0] : -10;
  for (size_t i = 0; i < a.size(); ++i) {
    const auto& [key, arr] = a[i];
    // Messages count entries from 1, the code from 0: "X" is entry 7 here and index 6 in the
    // tables.
    const std::string where = "reconstruction entry " + std::to_string(i + 1) + " '" + key + "'";
    if (key != kResultKeys[i])
      throw ValueError(where + ": expected '" + std::string(kResultKeys[i]) + "' in that place");
    const std::string want = kDtypes[i];
    if (want == "U" ? !arr.is_unicode() : arr.dtype != want)
      throw ValueError(where + ": element type " + arr.dtype + ", expected " + want);
    const Shape rule = shape_rule(i);
    // The rank is compared first, which keeps the loop below inside both shapes.
    bool ok = rule.size() == arr.shape.size();
    for (size_t d = 0; ok && d < rule.size(); ++d) {
      const long s = (long)arr.shape[d];
      // Markers are resolved first and anything else is a literal length. With 5 cameras, "C"
      // passes as 5 x 3 and fails as 3 x 5.
      ok = rule[d] == kAny || (rule[d] == kCams ? s == n : rule[d] == kPts ? s == m : s == rule[d]);
    }
    // Entry 20 is "pt_views": one value per point or none at all, which the any-length rule alone
    // cannot express.
    if (ok && i == 20) ok = arr.shape[0] == 0 || (long)arr.shape[0] == m;
    if (!ok) throw ValueError(where + ": shape does not fit the camera and point counts");
  }
  // Runs after the loop, when entry 18 is known to be an "<i8" scalar, so there is a value to
  // read.
  if (a[18].second.to_ints().at(0) != m)
    throw ValueError("reconstruction entry 'n_points' differs from the rows of 'X'");
}

std::string archive_target(const std::string& out) {
  const std::string ext = ".npz";
  // The length test comes first because the subtraction would wrap for names shorter than the
  // ending. The comparison is case-sensitive: "run" becomes "run.npz", "run.npz" stays, and
  // "run.NPZ" becomes "run.NPZ.npz".
  if (out.size() >= ext.size() && out.compare(out.size() - ext.size(), ext.size(), ext) == 0)
    return out;
  return out + ext;
}

std::string write_result_archive(const std::string& out, const NpzArchive& a) {
  // Checked before anything is written, so a malformed archive throws here and a file already at
  // the target stays as it was.
  check_result_archive(a);
  std::string target = archive_target(out);
  write_npz(target, a);
  // The caller needs this path because it can differ from the name passed in.
  return target;
}

}  // namespace velmora::fennik
