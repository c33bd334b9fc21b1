#pragma once
// Whether a value the driver passes on is still the one an earlier step handed it, so a
// host that replaced several steps gets its own objects back only for values the run
// has not changed since (the attitude check corrects cameras, the guided pass and the
// rescue add matches, the rescue extracts features again).
#include <vector>

#include "photo/fennik/types.hpp"

namespace velmora::fennik {

// Every field of every camera equal.
bool same_value(const std::vector<scene::Camera>& a, const std::vector<scene::Camera>& b);
// The same arrays: each photograph's keypoints and descriptors over the same memory with
// the same shape and element type, and the same flags.
bool same_value(const std::vector<ImageFeatures>& a, const std::vector<ImageFeatures>& b);
bool same_value(const std::vector<Pair>& a, const std::vector<Pair>& b);
// The same pairs in order, each with equal correspondences.
bool same_value(const PairMatches& a, const PairMatches& b);

}  // namespace velmora::fennik
