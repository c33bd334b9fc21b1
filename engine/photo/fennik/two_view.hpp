#pragma once
// Ray intersection angles, depth uncertainty, and the acceptance of points seen by only
// two images.
#include <Eigen/Core>

#include <cstdint>
#include <vector>

#include "photo/fennik/sampling.hpp"
#include "photo/fennik/triangulation.hpp"

namespace velmora::fennik {

// Largest angle (degrees) between the viewing rays of each track at its point; NaN for a
// point with a non-finite coordinate.
std::vector<double> ray_angles(const std::vector<Track>& tracks, const Eigen::Ref<const Points3>& X,
                               const Eigen::Ref<const Points3>& C);

// Depth uncertainty in metres per pixel: mean distance to the observing cameras over
// (mean focal length x sine of the largest ray angle); +inf when that sine is <= 1e-6.
std::vector<double> depth_uncert(const std::vector<Track>& tracks,
                                 const Eigen::Ref<const Points3>& X,
                                 const Eigen::Ref<const Points3>& C, const std::vector<double>& f);

// Accepts a two-view point when its depth uncertainty is at most the 90th percentile of
// the sampled adjusted tracks' (`samp`, drawn by the caller) and its height lies within
// 3 MAD-sigma + 3 uncertainties of the median height of its 12 nearest adjusted points
// (horizontal distance). Fewer than 50 adjusted points, no finite sampled uncertainty,
// or a non-finite candidate: rejected. Non-finite adjusted points are left out of the
// neighbour search.
Mask two_view_keep(const std::vector<Track>& tr2, const Eigen::Ref<const Points3>& X2,
                   const std::vector<Track>& tracks_ba, const Eigen::Ref<const Points3>& pts_ba,
                   const Eigen::Ref<const Points3>& C, const std::vector<double>& f,
                   const std::vector<std::int64_t>& samp);

// two_view_keep as the final retriangulation judges: no candidate or fewer than 50
// adjusted points accepts nothing and draws nothing; otherwise up to 5000 of the adjusted
// tracks are drawn by `choice` (draw_sample's errors).
Mask judge_two_view(const std::vector<Track>& tr2, const Eigen::Ref<const Points3>& X2,
                    const std::vector<Track>& tracks_ba, const Eigen::Ref<const Points3>& pts_ba,
                    const Eigen::Ref<const Points3>& C, const std::vector<double>& f,
                    const Choice& choice);

// numpy's percentile by linear interpolation of the sorted values (`v` is reordered);
// NaN for an empty input.
double np_percentile(std::vector<double>& v, double q);

}  // namespace velmora::fennik
