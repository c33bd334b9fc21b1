#pragma once
// Reprojection errors of track observations and the observation filter.
#include <Eigen/Core>

#include <cstdint>
#include <vector>

#include "photo/fennik/triangulation.hpp"

namespace velmora::fennik {

// One entry per observation, tracks in list order, within a track its stored order.
struct ObsErrors {
  std::vector<double> err;       // pixels; exactly 1e9 where the projection is invalid
  std::vector<std::int64_t> oi;  // image index
  std::vector<std::int64_t> ot;  // track index
};

// Pixel distance between each keypoint and the projection of its track's point with
// focal lengths K(0,0) (1 + sf) across and K(1,1) (1 + sf) down, the same camera model
// as triangulation. Invalid (depth <= 0 or a non-finite error) gives 1e9.
ObsErrors obs_errors(const std::vector<Track>& tracks, const Eigen::Ref<const Points3>& X,
                     const Keypoints& feats, const std::vector<Eigen::Matrix3d>& K,
                     const PoseList& pose, double sf);

// Which observations of which tracks survive: kept track t (input numbering) with the
// positions of its surviving observations, in order.
struct FilterPlan {
  std::vector<std::int64_t> track;
  std::vector<std::vector<std::int32_t>> keep;
};

// Drops, per track, the images of its entries with err > thr; drops tracks with ok false
// or fewer than two observations left. `ok` has one entry per track; the three
// observation arrays have equal length n. IndexError for indices out of range.
FilterPlan filter_plan(const std::vector<Track>& tracks, const std::uint8_t* ok, size_t n_ok,
                       const double* err, const std::int64_t* ot, const std::int64_t* oi, size_t n,
                       double thr);

// The same of the observation arrays of obs_errors: IndexError "err, ot and oi differ in
// length" unless they have one length.
FilterPlan filter_plan(const std::vector<Track>& tracks, const Mask& ok, const ObsErrors& obs,
                       double thr);

struct Filtered {
  std::vector<Track> tracks;  // renumbered from 0
  Points3 X;                  // row r = the point of kept track r
};

Filtered filter_tracks(const std::vector<Track>& tracks, const Eigen::Ref<const Points3>& X,
                       const Mask& ok, const ObsErrors& obs, double thr);
// Applies a plan: the kept tracks and their rows of X.
Filtered apply_plan(const std::vector<Track>& tracks, const Eigen::Ref<const Points3>& X,
                    const FilterPlan& plan);

}  // namespace velmora::fennik
