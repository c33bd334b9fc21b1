#pragma once
// A second, guided matching of neighbouring photographs whose pair was rejected: the
// fundamental matrix predicted from the cameras' recorded positions and attitudes narrows
// every keypoint's candidates to those near its epipolar line, so the ratio test compares
// a keypoint with a few plausible ones instead of with the whole photograph (on foliage,
// where much repeats, the global test rejects most true matches). The matches then pass
// the same robust fundamental-matrix test as in the first pass.
#include <functional>
#include <optional>
#include <vector>

#include <Eigen/Core>

#include "photo/fennik/matching.hpp"
#include "photo/fennik/types.hpp"

namespace velmora::fennik {

// The fundamental matrix F (x_b' F x_a = 0, pixels) that the cameras' K and starting R
// and C predict.
Eigen::Matrix3d predicted_fundamental(const scene::Camera& a, const scene::Camera& b);

// The band around the predicted epipolar line, pixels of photograph b: wide enough for
// attitude errors of about a degree and a recorded position off by its own uncertainty.
double guided_band(const scene::Camera& a, const scene::Camera& b);

// Guided matching of one pair: for every keypoint of a, its two nearest descriptors among
// the keypoints of b within `band` pixels of its predicted epipolar line, the ratio test
// on those, then the first pass's robust test (same seed, threshold and minimum counts).
std::optional<MatchIdx> guided_match(const ImageFeatures& a, const ImageFeatures& b,
                                     const scene::Camera& ca, const scene::Camera& cb, int i, int j,
                                     const MatchParams& p, double band);

// Neighbours: photographs whose centres are at most 1.5 times the nearer one's distance to
// its own nearest photograph apart (the next photo on the line, not the next line).
std::vector<Pair> rejected_neighbours(const std::vector<scene::Camera>& cams,
                                      const std::vector<Pair>& pairs, const PairMatches& matches);

// `matches` with the guided matches of the rejected neighbour pairs added, in the order
// of `pairs`. Each pair is matched on its own thread with its own seed: the result does
// not depend on the worker count.
PairMatches guided_second_pass(const std::vector<scene::Camera>& cams,
                               const std::vector<ImageFeatures>& feats,
                               const std::vector<Pair>& pairs, const PairMatches& matches,
                               const MatchParams& p);

// The pairs chosen and matched again once the starting rotations of the cameras in
// `corrected` were mended (`cams` holds the mended ones): the footprints of oblique
// photographs and the guided pass's predicted epipolar lines both follow the rotations,
// so the wrong records chose and guided those cameras' pairs. Candidates that `choose`
// now gives and `pairs` lacks are added and handed to `match`; with `guided`, the
// rejected neighbour pairs of a corrected camera get the guided pass again. The matches
// stay in the order of `pairs`.
void rematch_corrected(const std::vector<scene::Camera>& cams, const std::vector<int>& corrected,
                       const std::vector<ImageFeatures>& feats,
                       const std::function<std::vector<Pair>(const std::vector<scene::Camera>&)>& choose,
                       const std::function<PairMatches(const std::vector<Pair>&)>& match,
                       bool guided, const MatchParams& p, std::vector<Pair>& pairs,
                       PairMatches& matches);

}  // namespace velmora::fennik
