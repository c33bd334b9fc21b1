#pragma once
// Fast 2D mode: the recorded headings checked against the photographs before the pairs
// are accepted. Every pair is measured first without the rotation limit; the rotation of
// its similarity tells how far the two photos' recorded headings disagree with what the
// photos show (the shared heading check groups photos and lines and finds the turns).
#include <optional>
#include <vector>

#include "photo/brasken/heading.hpp"
#include "photo/brasken/mosaic/pairs.hpp"
#include "photo/brasken/settings.hpp"

namespace velmora::brasken {

// A turn larger than opposite-direction pairs may show of a crabbing drone (s.OPP_ROT_DEG)
// plus the rotation limit of pairs flown the same way: below it a record is believed.
double mosaic_heading_tol(const Settings& s);

// The heading check over measured pairs (`measured[k]` belongs to `pairs[k]`; empty where
// the pair gave no similarity). Pairs with fewer than 15 inliers or a scale off by more
// than s.MAX_REL_SCALE say nothing. A turn's T is about the vertical; the corrected
// heading of photo p is yaw - vertical_deg(T).
HeadingCheck check_mosaic_headings(const Settings& s, long long n,
                                   const std::vector<PhotoPair>& pairs,
                                   const std::vector<std::optional<PairSimilarity>>& measured);

}  // namespace velmora::brasken
