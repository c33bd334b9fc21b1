#pragma once
// The user's explanation of a reconstruction that produced too few points.
#include <string>
#include <vector>

#include "core/footprint/footprint.hpp"
#include "photo/fennik/settings.hpp"
#include "photo/fennik/types.hpp"

namespace velmora::fennik {

// Angle in degrees at P between the rays from Ca and from Cb (0 for non-finite input).
double ray_angle_deg(const Eigen::Vector3d& Ca, const Eigen::Vector3d& Cb,
                     const Eigen::Vector3d& P);

// `has_feats[i]` tells whether photograph i gave features (compared up to the shorter of
// the two lists); `matched` lists the matched pairs in match order. The text starts with
// a line break, joins its clauses with "; " and ends with ".". The ray angle is judged
// against S.MIN_RAY_ANGLE, the photographs' reach by the footprints' FAR_RANGE.
std::string explain_failure(const std::vector<scene::Camera>& cams,
                            const std::vector<bool>& has_feats, size_t n_pairs,
                            const std::vector<Pair>& matched, const Settings& S,
                            const footprint::Settings& fp);

}  // namespace velmora::fennik
