#pragma once
// Working views of the object mode: each photograph decoded in its stored pixel geometry,
// shrunk to a working size, freed of its radial distortion and wrapped as a depth-engine
// view with its camera scaled to that size; and the choice of source views by the angle
// between camera directions seen from the object centre.
#include <opencv2/core.hpp>

#include <utility>
#include <vector>

#include "dense/sorvil/settings.hpp"
#include "dense/sorvil/view.hpp"
#include "dense/tolvane/record.hpp"

namespace velmora::tolvane {

// Image index -> view, in the order the indices came.
using Views = std::vector<std::pair<int, sorvil::View>>;

// Photograph i as 8-bit BGR, its EXIF orientation ignored, shrunk by pixel-area averaging
// so that its long side is at most `long_side` (never enlarged), then undistorted to the
// record's pinhole camera scaled by working width over stored width (through lumarch's
// shared map cache). Without distortion terms (none, or k1 = k2 = 0) the resized decode
// itself. Empty when the file cannot be read; IndexError for an index outside the record.
cv::Mat decode(const ObjectRecord& rec, int i, long long long_side);

// The views of `indices` in order, one per index whose photograph could be read (an
// unreadable one is left out silently; a repeated index keeps its first place). The grey
// image is sorvil's working grey at `ss.SCALE` (no texture mask); fx = fy = s f,
// cx = s K(0,2), cy = s K(1,2) with s = w / stored width, R and C the record's.
Views make_views(const ObjectRecord& rec, const std::vector<int>& indices, long long long_side,
                 const sorvil::Settings& ss);
// The same at sorvil's default constants.
Views make_views(const ObjectRecord& rec, const std::vector<int>& indices, long long long_side);

// The angle in degrees, seen from the object-frame origin, between the directions to the
// reference camera and to every other view, ranked: views with min_deg <= a <= max_deg by
// |a - 18|; when fewer than two lie there, every view with a >= 2 by a itself. Ties go to
// the smaller index; the first `n_src` (a negative count drops that many from the end, as
// a slice does). A camera at the origin has no direction and is never chosen. KeyError
// when `ref` is not among the views.
std::vector<int> pick_sources(const Views& views, int ref, long long n_src, double min_deg = 4.0,
                              double max_deg = 45.0);

}  // namespace velmora::tolvane
