/*
 * Finds the ground height by cutting viewing rays with level planes, and places starting points on
 * such a plane. PlaneRays turns observations into world rays once, and hits() then cuts them at
 * whatever height is asked. Hits of one track should fall together when the plane lies at the
 * ground, so plane_spread scores a height by their scatter around the track mean.
 * estimate_plane_height searches for the lowest score, coarse then fine, while plane_init uses the
 * same means as points.
 */
#include "photo/fennik/plane.hpp"

#include <Eigen/Dense>

#include <cmath>
#include <cstdio>
#include <limits>
#include <string>

#include "base/errors.hpp"

namespace velmora::fennik {

// n_tracks_ is the full track count even for a sample, because ot_ holds indices into the full
// list and the per-track arrays are sized by it.
PlaneRays::PlaneRays(const std::vector<Track>& tracks, const Keypoints& feats,
                     const scene::Cameras& cams, const std::vector<std::int64_t>* sample)
    : n_tracks_(tracks.size()) {
  // An image index needs both a camera and keypoints, so the shorter list sets the limit.
  const size_t ncam = std::min(cams.size(), feats.size());
  std::vector<Eigen::Matrix3d> Kinv(cams.size());
  for (size_t i = 0; i < cams.size(); ++i) Kinv[i] = cams[i].K.inverse();
  auto add_track = [&](std::int64_t t) {
    if (t < 0 || (size_t)t >= tracks.size())
      throw IndexError("track index " + std::to_string(t) + " is out of range");
    for (const Obs& o : tracks[(size_t)t]) {
      const int i = o.first;
      if (i < 0 || (size_t)i >= ncam)
        throw IndexError("image index " + std::to_string(i) + " is out of range");
      const Eigen::Vector2d uv = feats[(size_t)i].at(o.second);
      // The direction is not normalised, so t in hits() is a multiple of this vector and not a
      // distance.
      const Eigen::Vector3d d = Kinv[(size_t)i] * Eigen::Vector3d(uv.x(), uv.y(), 1.0);
      // The three vectors grow together: entry j of each describes the same ray.
      ot_.push_back(t);
      c_.push_back(cams[(size_t)i].C);
      dw_.push_back(cams[(size_t)i].R * d);
    }
  };
  if (sample)
    for (std::int64_t t : *sample) add_track(t);
  else
    for (size_t t = 0; t < tracks.size(); ++t) add_track((std::int64_t)t);
}

RayHits PlaneRays::hits(double zg) const {
  RayHits out;
  const size_t n = ot_.size();
  out.xy.resize((Eigen::Index)n, 2);
  // Misses keep their row as NaN, so row j stays matched to ot[j] at every height.
  out.ot = ot_;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  for (size_t j = 0; j < n; ++j) {
    const Eigen::Vector3d& c = c_[j];
    const Eigen::Vector3d& d = dw_[j];
    // From height 100 with d.z = -0.8, the plane at 20 is met at t = 100. A level ray divides by
    // zero and fails the finite test below; a negative t means the plane lies behind the camera.
    const double t = (zg - c.z()) / d.z();
    const double x = c.x() + t * d.x(), y = c.y() + t * d.y();
    const bool hit = std::isfinite(x) && std::isfinite(y) && t > 0.0;
    out.xy((Eigen::Index)j, 0) = hit ? x : nan;
    out.xy((Eigen::Index)j, 1) = hit ? y : nan;
  }
  return out;
}

RayHits plane_rays(const std::vector<Track>& tracks, const Keypoints& feats,
                   const scene::Cameras& cams, double zg, const std::vector<std::int64_t>* sample) {
  return PlaneRays(tracks, feats, cams, sample).hits(zg);
}

namespace {

// Per-track means of the finite hits (sums in row order, divided by max(count, 1)).
void track_means(const RayHits& h, size_t n_tracks, std::vector<double>& cnt,
                 std::vector<double>& mx, std::vector<double>& my) {
  cnt.assign(n_tracks, 0.0);
  mx.assign(n_tracks, 0.0);
  my.assign(n_tracks, 0.0);
  for (Eigen::Index j = 0; j < h.xy.rows(); ++j) {
    // Testing x is enough, since hits() sets both coordinates to NaN together.
    if (!std::isfinite(h.xy(j, 0))) continue;
    const size_t t = (size_t)h.ot[(size_t)j];
    cnt[t] += 1.0;
    mx[t] += h.xy(j, 0);
    my[t] += h.xy(j, 1);
  }
  for (size_t t = 0; t < n_tracks; ++t) {
    // A track without hits ends with mean (0, 0), which looks like a real position, so callers
    // have to check cnt.
    mx[t] /= std::max(cnt[t], 1.0);
    my[t] /= std::max(cnt[t], 1.0);
  }
}

std::string fixed(double v, int digits) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", digits, v);
  return buf;
}

}  // namespace

double plane_spread(const PlaneRays& rays, double zg, bool* enough) {
  const RayHits h = rays.hits(zg);
  std::vector<double> cnt, mx, my;
  track_means(h, rays.n_tracks(), cnt, mx, my);
  // A ray is a measurement only where another ray of its track meets the plane too: at
  // the height of the cameras most rays miss it, and a track's single hit lies on its own
  // mean, which would score the cameras' height as a perfect plane.
  size_t kept = 0;
  for (Eigen::Index j = 0; j < h.xy.rows(); ++j)
    kept += std::isfinite(h.xy(j, 0)) && cnt[(size_t)h.ot[(size_t)j]] >= 2.0 ? 1 : 0;
  if (enough) *enough = kept >= 100;
  // The marker is far above a plausible deviation, so a height with too few hits loses to a
  // measured one.
  if (kept < 100) return 1e9;
  std::vector<double> dev;
  dev.reserve(kept);
  for (Eigen::Index j = 0; j < h.xy.rows(); ++j) {
    if (!std::isfinite(h.xy(j, 0))) continue;
    const size_t t = (size_t)h.ot[(size_t)j];
    if (cnt[t] < 2.0) continue;
    // Hits at x = 10 and x = 14 with equal y have their mean at 12 and contribute a deviation of 2
    // each.
    dev.push_back(std::hypot(h.xy(j, 0) - mx[t], h.xy(j, 1) - my[t]));
  }
  return np_median(dev);
}

PlaneHeight estimate_plane_height(const std::vector<Track>& tracks, const Keypoints& feats,
                                  const scene::Cameras& cams,
                                  const std::vector<std::int64_t>& sample, const Progress& progress,
                                  double default_zg) {
  // Built once and shared by all 58 scorings, 41 coarse and 17 fine.
  const PlaneRays rays(tracks, feats, cams, &sample);
  // Lowest score wins; ties go to the first (lowest) height, like argmin.
  auto search = [&](double start, int count, double step, bool& any) {
    double best_z = start, best = 0.0;
    any = false;
    for (int i = 0; i < count; ++i) {
      const double z = start + i * step;
      bool enough = false;
      const double s = plane_spread(rays, z, &enough);
      any = any || enough;
      // The first candidate has to be taken unconditionally: best starts at 0, and no deviation is
      // below that.
      if (i == 0 || s < best) {
        best = s;
        best_z = z;
      }
    }
    return std::pair<double, double>(best_z, best);
  };
  bool any_coarse = false, any_fine = false;
  // Covers -80 to -80 + 40 * 4 = 80.
  const double z0 = search(-80.0, 41, 4.0, any_coarse).first;
  // Covers z0 - 4 to z0 + 4, so it can step past the coarse range, up to 84. Step 8 scores z0
  // itself again, so a coarse winner with enough hits also sets any_fine.
  const auto [zg, score] = search(z0 - 4.0, 17, 0.5, any_fine);
  PlaneHeight out;
  if (!any_fine) {
    // Not one candidate gathered enough hits: the scores are all the marker, so neither
    // a height nor a deviation was measured.
    out.zg = default_zg;
    // NaN keeps the 1e9 marker from being read as a measured deviation.
    out.spread = std::numeric_limits<double>::quiet_NaN();
    out.fallback = true;
    report(progress, "  do cao mat dat: qua it quan sat de uoc luong, dung do cao mac dinh zg = " +
                         fixed(default_zg, 1) + " m (so voi muc cat canh)");
    return out;
  }
  out.zg = zg;
  out.spread = score;
  report(progress, "  do cao mat dat uoc luong zg = " + fixed(zg, 1) +
                       " m (so voi muc cat canh); do lech tia trung vi " + fixed(score, 2) + " m");
  return out;
}

Triangulated plane_init(const std::vector<Track>& tracks, const Keypoints& feats,
                        const scene::Cameras& cams, double zg) {
  const PlaneRays rays(tracks, feats, cams, nullptr);
  const RayHits h = rays.hits(zg);
  std::vector<double> cnt, mx, my;
  track_means(h, tracks.size(), cnt, mx, my);
  Triangulated out;
  out.X.resize((Eigen::Index)tracks.size(), 3);
  out.ok.assign(tracks.size(), 0);
  for (size_t t = 0; t < tracks.size(); ++t) {
    // Row t belongs to track t, including tracks that fail. One hit gives that hit's position and
    // none gives (0, 0, zg), both with ok = 0, so X must be read together with ok.
    out.X.row((Eigen::Index)t) << mx[t], my[t], zg;
    out.ok[t] = cnt[t] >= 2.0 ? 1 : 0;
  }
  return out;
}

// Passes no default height, so a failed search returns 0.0 with fallback set.
PlaneHeight drawn_plane_height(const std::vector<Track>& tracks, const Keypoints& feats,
                               const scene::Cameras& cams, const Choice& choice,
                               const Progress& progress) {
  const std::vector<std::int64_t> sample = draw_sample(choice, (std::int64_t)tracks.size(), 3000);
  return estimate_plane_height(tracks, feats, cams, sample, progress);
}

}  // namespace velmora::fennik
