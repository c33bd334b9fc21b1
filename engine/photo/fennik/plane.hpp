#pragma once
// Ground-plane start: viewing rays cut with a horizontal plane, the plane height whose
// hits gather tightest per track, and starting points on that plane.
#include <Eigen/Core>

#include <cstdint>
#include <optional>
#include <vector>

#include "base/callbacks.hpp"
#include "photo/fennik/sampling.hpp"
#include "photo/fennik/triangulation.hpp"
#include "scene/camera.hpp"

namespace velmora::fennik {

// The cameras these steps read are the starting cameras: nominal K, starting rotation R
// (camera to world) and centre C.
struct RayHits {
  Points2 xy;                    // east, north where the ray meets z = zg; NaN where it does not
  std::vector<std::int64_t> ot;  // track index of each row
};

// Hits of the rays of the selected tracks (all tracks in order when `sample` is null).
RayHits plane_rays(const std::vector<Track>& tracks, const Keypoints& feats,
                   const scene::Cameras& cams, double zg,
                   const std::vector<std::int64_t>* sample = nullptr);

// Precomputed rays of a track selection, so many plane heights score cheaply.
class PlaneRays {
 public:
  PlaneRays(const std::vector<Track>& tracks, const Keypoints& feats, const scene::Cameras& cams,
            const std::vector<std::int64_t>* sample);
  RayHits hits(double zg) const;
  size_t n_tracks() const { return n_tracks_; }

 private:
  size_t n_tracks_;
  std::vector<std::int64_t> ot_;
  std::vector<Eigen::Vector3d> c_, dw_;
};

// The median distance of each kept hit from its track's mean hit at height zg; 1e9 when
// fewer than 100 hits are kept (and then *enough is set false).
double plane_spread(const PlaneRays& rays, double zg, bool* enough = nullptr);

struct PlaneHeight {
  double zg = 0.0;
  double spread = 0.0;
  bool fallback = false;  // no candidate height gathered enough hits
};

// Scores the heights -80..80 m by 4, then the best +-4 m by 0.5, over the tracks of
// `sample` (drawn by the caller) and reports one progress line. When no height gathers
// 100 hits the search says so and returns `default_zg`.
PlaneHeight estimate_plane_height(const std::vector<Track>& tracks, const Keypoints& feats,
                                  const scene::Cameras& cams,
                                  const std::vector<std::int64_t>& sample, const Progress& progress,
                                  double default_zg = 0.0);
// The same over a sample of min(3000, track count) tracks drawn by `choice`.
PlaneHeight drawn_plane_height(const std::vector<Track>& tracks, const Keypoints& feats,
                               const scene::Cameras& cams, const Choice& choice,
                               const Progress& progress);

// Each track at the mean of its plane hits at height zg; ok where at least two hit.
Triangulated plane_init(const std::vector<Track>& tracks, const Keypoints& feats,
                        const scene::Cameras& cams, double zg);

}  // namespace velmora::fennik
