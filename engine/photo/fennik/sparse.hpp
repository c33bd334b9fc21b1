#pragma once
// Photographs of poor texture (grass, asphalt, crowns in flat light): at the detector's
// default contrast threshold they give few keypoints, too few where a neighbour is known
// to see the same ground, and their pairs fail although the footprints say they overlap.
// Such photographs are extracted again at a lower threshold and every pair that names one
// of them is matched again. Photographs whose pairs hold, and flights whose photographs
// all do, are left as they are.
#include <functional>
#include <vector>

#include <opencv2/core.hpp>

#include "photo/fennik/matching.hpp"
#include "photo/fennik/types.hpp"

namespace velmora::fennik {

// A pair's footprints promise overlap when at least this share of the photograph's frame
// sees ground that the other photograph's frame sees too.
inline constexpr double kPromisedShare = 0.4;
// Keypoints wanted in that promised part of the frame: half the detector's budget of 6000,
// what a photograph at its full budget puts into half its frame. Fewer there means the
// detector ran out of contrast where the neighbour looks (poor texture, or keypoints
// crowded elsewhere), or found its strongest responses on detail that does not repeat
// between photographs (glints on leaves) and too few besides.
inline constexpr long long kPromisedKeypoints = 3000;

// The share of photograph a's frame whose ground, on the take-off plane (height 0 of the
// local frame), lies in photograph b's frame: the share of a grid of 16 x 12 cell centres
// over a's frame, with the recorded cameras (K, R, C). 0 when either frame size is unknown.
double promised_share(const scene::Camera& a, const scene::Camera& b);

// How many of a's keypoints `pts` (full-resolution pixels, n x 2) see ground that b's
// frame sees, on the same plane.
long long keypoints_in_promise(const scene::Camera& a, const scene::Camera& b, const cv::Mat& pts);

// The photographs to extract again, in camera order: photograph i is one when a candidate
// pair (i, j) failed (it has no matches) although its footprints promise at least
// kPromisedShare of i's frame to j, and fewer than kPromisedKeypoints of i's keypoints lie
// in that promised part. Photographs that could not be decoded are never chosen.
std::vector<int> sparse_photos(const std::vector<scene::Camera>& cams,
                               const std::vector<ImageFeatures>& feats,
                               const std::vector<Pair>& pairs, const PairMatches& matches);

// The rescue of the `sparse` photographs: `extract` gives their features again (one entry
// per photograph of `sparse`, in that order), which replace theirs in `feats` when they
// hold more keypoints; every candidate pair naming a replaced photograph is handed to
// `match` and, with `guided`, its rejected neighbour pairs get the guided pass. Their old
// matches are dropped (they index the old keypoints). The matches stay in the order of
// `pairs`. Returns the photographs whose features were replaced.
std::vector<int> rescue_sparse(
    const std::vector<scene::Camera>& cams, const std::vector<int>& sparse,
    const std::function<std::vector<ImageFeatures>(const std::vector<int>&)>& extract,
    const std::function<PairMatches(const std::vector<ImageFeatures>&, const std::vector<Pair>&)>&
        match,
    bool guided, const MatchParams& p, const std::vector<Pair>& pairs,
    std::vector<ImageFeatures>& feats, PairMatches& matches);

}  // namespace velmora::fennik
