#pragma once
// The start of the incremental model (the initial pair) and the removal of outlying
// observations after an adjustment.
#include <cstdint>
#include <optional>
#include <vector>

#include "dense/tolvane/geometry.hpp"
#include "photo/fennik/types.hpp"

namespace velmora::tolvane {

struct InitialPair {
  double score = 0.0;  // min(ang, 12) x n_in
  int i = 0, j = 0;
  Mat3 Rr;             // camera i coordinates to camera j coordinates
  Vec3 tr;             // unit length
  int n_in = 0;
  double ang = 0.0;    // median triangulation angle of the pose inliers, degrees
};

// The best-scoring matched pair with at least 60 matches, a single essential matrix, 40
// pose inliers and a median angle of 2 degrees; the first met wins a tie. Each view's
// own K serves its points (one K for both when they agree). OpenCV's generator is
// seeded per pair, so runs repeat.
std::optional<InitialPair> init_pair(const fennik::PairMatches& matches,
                                     const std::vector<fennik::ImageFeatures>& feats,
                                     const std::vector<Mat3>& K);

// Removes every observation whose error is above `thr` from its track (the track's
// observations in that image), clears `has` of tracks left with fewer than two, and
// returns the number of rejected observations. `oc`, `ot` are aligned with `err`.
// `changed`, when given, receives the tracks that lost an observation, in the order first
// met in `err`.
long long drop_outliers(std::vector<Track>& tracks, std::vector<std::uint8_t>& has,
                        const std::vector<double>& err, const std::vector<std::int64_t>& oc,
                        const std::vector<std::int64_t>& ot, double thr,
                        std::vector<std::int64_t>* changed = nullptr);

}  // namespace velmora::tolvane
