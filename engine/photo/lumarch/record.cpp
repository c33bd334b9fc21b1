/*
 * Loads a stored reconstruction archive and filters it in two passes. load_fennik copies the
 * arrays it needs and checks the ones it converts. plan_drop then turns the observation counts
 * into one camera mask, which cuts R, C, f, K and the paths alike so that their rows stay aligned.
 * The point filter has to run after that, because it measures against the camera centres that are
 * left. Both passes cut rows through take_rows.
 */
#include "photo/lumarch/record.hpp"

#include <algorithm>
#include <filesystem>

#include "base/errors.hpp"
#include "photo/fennik/triangulation.hpp"
#include "scene/reconstruction.hpp"

namespace velmora::lumarch {

namespace {

// The reference points into the archive, so it is good only while the archive lives. The first
// entry of a name wins.
const NpyArray& entry(const NpzArchive& a, const std::string& name) {
  for (const auto& [k, v] : a)
    if (k == name) return v;
  throw KeyError(name + " is not a file in the archive");
}

const NpyArray* find(const NpzArchive& a, const std::string& name) {
  for (const auto& [k, v] : a)
    if (k == name) return &v;
  return nullptr;
}

std::string base_name(const std::string& p) { return std::filesystem::path(p).filename().string(); }

}  // namespace

DropPlan plan_drop(std::span<const double> nobs, const std::vector<std::string>& paths,
                   double min_obs) {
  DropPlan plan;
  plan.keep = scene::registered_flags(nobs, paths.size(), min_obs);
  // An empty mask skips this loop and leaves `dropped` empty, which load_fennik takes as nothing
  // to cut.
  for (size_t i = 0; i < plan.keep.size(); ++i)
    if (!plan.keep[i]) plan.dropped.push_back(base_name(paths[i]));
  return plan;
}

NpyArray take_rows(const NpyArray& a, const std::vector<std::uint8_t>& keep) {
  if (a.shape.empty() || a.shape[0] != keep.size())
    throw ValueError("boolean index did not match indexed array along axis 0");
  // Elements per row, whatever the further axes: shape (5, 3, 3) holds 45 elements, so a row is 9.
  // The test avoids dividing by zero rows.
  const size_t row = a.shape[0] ? a.data.size() / a.shape[0] : 0;
  NpyArray out;
  out.dtype = a.dtype;
  out.shape = a.shape;
  // The mask must hold 0 or 1: this counts bytes equal to 1, while the copy below takes any
  // non-zero byte, and shape and data agree only when both mean the same rows.
  out.shape[0] = (size_t)std::count(keep.begin(), keep.end(), 1);
  out.data.reserve(out.shape[0] * row);
  for (size_t i = 0; i < keep.size(); ++i)
    if (keep[i])
      out.data.insert(out.data.end(), a.data.begin() + (ptrdiff_t)(i * row),
                      a.data.begin() + (ptrdiff_t)((i + 1) * row));
  return out;
}

LoadedRecord load_fennik(const std::string& path, double min_obs, double far) {
  NpzArchive a = read_npz(path);
  LoadedRecord r;
  r.R = entry(a, "R");
  r.C = entry(a, "C");
  r.f = entry(a, "f");
  r.K = entry(a, "K");
  r.X = entry(a, "X");
  r.origin = entry(a, "origin");
  {
    const NpyArray& e = entry(a, "epsg");
    if (e.is_unicode()) throw ValueError("invalid literal for int() with base 10");
    std::vector<double> v = e.to_doubles();
    if (v.size() != 1) throw TypeError("only length-1 arrays can be converted to Python scalars");
    if (!std::isfinite(v[0])) throw ValueError("cannot convert float NaN or infinity to integer");
    // Cut towards zero, so 32648.9 gives 32648. The finite test has to come first, as casting NaN
    // or infinity to an integer is undefined.
    r.epsg = (long long)std::trunc(v[0]);
  }
  {
    const NpyArray& p = entry(a, "paths");
    if (!p.is_unicode()) throw ValueError("the paths entry is not a text array");
    r.paths = p.strings();
  }
  if (const NpyArray* k = find(a, "k")) {
    if (k->is_unicode()) throw ValueError("could not convert string to float");
    std::vector<double> v = k->to_doubles();
    r.k = NpyArray::from(v, k->shape);
  }
  if (const NpyArray* nobs = find(a, "nobs")) {
    std::vector<double> n = nobs->to_doubles();
    DropPlan plan = plan_drop(n, r.paths, min_obs);
    if (!plan.dropped.empty()) {
      r.R = take_rows(r.R, plan.keep);
      r.C = take_rows(r.C, plan.keep);
      r.f = take_rows(r.f, plan.keep);
      r.K = take_rows(r.K, plan.keep);
      // The paths are plain strings, out of reach of take_rows, so the same mask is applied by
      // hand to keep path i with camera i.
      std::vector<std::string> kept;
      for (size_t i = 0; i < plan.keep.size(); ++i)
        if (plan.keep[i]) kept.push_back(r.paths[i]);
      r.paths = std::move(kept);
      r.dropped = std::move(plan.dropped);
    }
  }

  // The plausibility test sees the cameras that stayed.
  auto rows3 = [](const NpyArray& arr, const char* name) {
    std::vector<double> v = arr.to_doubles();
    if (v.size() % 3) throw ValueError(std::string(name) + " must have three columns");
    fennik::Points3 P((Eigen::Index)(v.size() / 3), 3);
    std::copy(v.begin(), v.end(), P.data());
    return P;
  };
  const fennik::Points3 X = rows3(r.X, "X"), C = rows3(r.C, "C");
  if (X.rows() > 0 && r.X.shape.size() == 2) {
    fennik::Mask keep = fennik::sane_points(X, C, nullptr, far);
    const long long good = std::count(keep.begin(), keep.end(), 1);
    // Points are cut only if some fail and at least 50 pass: with 40 plausible points of 1000, all
    // 1000 stay and n_far_dropped stays unset.
    if (good < X.rows() && good >= 50) {
      r.X = take_rows(r.X, keep);
      r.n_far_dropped = (long long)X.rows() - good;
    }
  }
  return r;
}

}  // namespace velmora::lumarch
