/*
 * Measures how far each observed keypoint lies from the projection of its track's point, and
 * removes the observations and tracks that do not fit. obs_errors flattens the tracks into
 * parallel arrays, filter_plan turns these into positions to keep, and apply_plan copies the
 * surviving tracks and points under new numbers. Errors and plans refer to the input numbering, so
 * all steps must be given the same tracks and points in the same order.
 */
#include "photo/fennik/filters.hpp"

#include <Eigen/Dense>

#include <cmath>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "base/errors.hpp"

namespace velmora::fennik {

namespace {

[[noreturn]] void index_error(const char* what, long long i, long long n) {
  throw IndexError(std::string("index ") + std::to_string(i) + " is out of bounds for " + what +
                   " of size " + std::to_string(n));
}

}  // namespace

ObsErrors obs_errors(const std::vector<Track>& tracks, const Eigen::Ref<const Points3>& X,
                     const Keypoints& feats, const std::vector<Eigen::Matrix3d>& K,
                     const PoseList& pose, double sf) {
  ObsErrors out;
  size_t m = 0;
  for (const Track& t : tracks) m += t.size();
  out.err.resize(m);
  out.oi.resize(m);
  out.ot.resize(m);
  // The shortest of the four per-image lists sets the bound, so one check of the image index
  // covers every lookup below.
  const size_t ncam = std::min({K.size(), pose.R.size(), pose.C.size(), feats.size()});
  size_t j = 0;
  for (size_t t = 0; t < tracks.size(); ++t) {
    // An empty track reads no point, so it may lie beyond the last row of X without an error.
    if ((Eigen::Index)t >= X.rows() && !tracks[t].empty())
      index_error("points", (long long)t, X.rows());
    for (const Obs& o : tracks[t]) {
      const int i = o.first;
      if (i < 0 || (size_t)i >= ncam) index_error("cameras", i, (long long)ncam);
      const Eigen::Vector2d uv = feats[(size_t)i].at(o.second);
      const Eigen::Matrix3d& R = pose.R[(size_t)i];
      const Eigen::Vector3d d = X.row((Eigen::Index)t).transpose() - pose.C[(size_t)i];
      // Camera coordinates R^T d, component c = sum_r R(r, c) d(r).
      double xc[3];
      for (int c = 0; c < 3; ++c) xc[c] = R(0, c) * d(0) + R(1, c) * d(1) + R(2, c) * d(2);
      const Eigen::Matrix3d& Ki = K[(size_t)i];
      // With K(0,0) = 3000 and sf = 0.01 the focal length used is 3030; the principal point is not
      // scaled.
      const double fx = Ki(0, 0) * (1.0 + sf), fy = Ki(1, 1) * (1.0 + sf);
      const double u = fx * xc[0] / xc[2] + Ki(0, 2);
      const double v = fy * xc[1] / xc[2] + Ki(1, 2);
      double e = std::hypot(u - uv.x(), v - uv.y());
      // A point behind the camera can still project close to its keypoint, so depth is tested
      // separately. The negated comparison also catches a NaN depth, and the result is never NaN,
      // which would pass the filter's err > thr test.
      if (!(xc[2] > 0.0) || !std::isfinite(e)) e = 1e9;
      out.err[j] = e;
      out.oi[j] = i;
      out.ot[j] = (std::int64_t)t;
      ++j;
    }
  }
  return out;
}

FilterPlan filter_plan(const std::vector<Track>& tracks, const std::uint8_t* ok, size_t n_ok,
                       const double* err, const std::int64_t* ot, const std::int64_t* oi, size_t n,
                       double thr) {
  // Drops are recorded by image, not by position: if a track sees image 5 twice and one of the two
  // errors exceeds thr, both observations go. An error equal to thr is kept.
  std::unordered_map<std::int64_t, std::unordered_set<std::int64_t>> drop;
  for (size_t j = 0; j < n; ++j)
    if (err[j] > thr) drop[ot[j]].insert(oi[j]);
  FilterPlan plan;
  for (size_t t = 0; t < tracks.size(); ++t) {
    if (t >= n_ok) index_error("ok", (long long)t, (long long)n_ok);
    if (!ok[t]) continue;
    const Track& tr = tracks[t];
    auto it = drop.find((std::int64_t)t);
    std::vector<std::int32_t> keep;
    keep.reserve(tr.size());
    for (size_t o = 0; o < tr.size(); ++o)
      if (it == drop.end() || !it->second.count(tr[o].first)) keep.push_back((std::int32_t)o);
    // One ray does not fix a point in space, so a track needs two observations left to stay.
    if (keep.size() < 2) continue;
    plan.track.push_back((std::int64_t)t);
    plan.keep.push_back(std::move(keep));
  }
  return plan;
}

Filtered apply_plan(const std::vector<Track>& tracks, const Eigen::Ref<const Points3>& X,
                    const FilterPlan& plan) {
  Filtered out;
  out.X.resize((Eigen::Index)plan.track.size(), 3);
  out.tracks.reserve(plan.track.size());
  for (size_t r = 0; r < plan.track.size(); ++r) {
    const std::int64_t t = plan.track[r];
    if (t >= X.rows()) index_error("points", t, X.rows());
    Track tr;
    tr.reserve(plan.keep[r].size());
    // Positions index the unfiltered track, so its order is kept.
    for (std::int32_t o : plan.keep[r]) tr.push_back(tracks[(size_t)t][(size_t)o]);
    out.tracks.push_back(std::move(tr));
    out.X.row((Eigen::Index)r) = X.row(t);
  }
  return out;
}

FilterPlan filter_plan(const std::vector<Track>& tracks, const Mask& ok, const ObsErrors& obs,
                       double thr) {
  // The call below passes a single length for all three arrays, so a shorter one would be read
  // past its end.
  if (obs.ot.size() != obs.err.size() || obs.oi.size() != obs.err.size())
    throw IndexError("err, ot and oi differ in length");
  return filter_plan(tracks, ok.data(), ok.size(), obs.err.data(), obs.ot.data(), obs.oi.data(),
                     obs.err.size(), thr);
}

Filtered filter_tracks(const std::vector<Track>& tracks, const Eigen::Ref<const Points3>& X,
                       const Mask& ok, const ObsErrors& obs, double thr) {
  return apply_plan(tracks, X, filter_plan(tracks, ok, obs, thr));
}

}  // namespace velmora::fennik
