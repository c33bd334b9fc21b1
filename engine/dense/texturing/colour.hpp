#pragma once
// Colour factors per photograph: one global brightness factor, per-channel factors fitted
// across texture seams in log space, and the removal of their common level.
#include <cstdint>
#include <vector>

#include "dense/texturing/types.hpp"

namespace velmora::texturing {

// Factors per view id (B, G, R for the driver), in insertion order.
using Gains = ById<std::vector<float>>;

// Per-view, per-channel (B, G, R) factors within [0.7, 1.43] from the seams between faces
// of different labels: every sample reads the pixel at each side's rounded face centre
// (`uvp` m x 3 x 2 in the image of the face's own label), pairs of views with at least 5
// samples give the median log ratio ln((cb + 1) / (ca + 1)), and least squares (minimum
// norm) with one face-share weighted level row solves for the log factors. `brighten`,
// when given, multiplies each sample's colour by its view's factor first (id -> factor;
// views without one count 1). Ascending ids; empty when no pair qualifies.
//
// With `mesh`, the samples come from the surface both photographs of a pair see, not from
// the seams alone: every labelled face, for each other photograph among its scored
// candidates (`top`, which passed the occlusion and valid-pixel tests there), reads both
// photographs at its centre (bilinear), at most kOverlapSamples samples taken evenly over
// the faces. A seam lies where the labels switch, on creases and where both photographs
// see the surface obliquely, so seam pixels disagree by texture and mixing far more than
// by exposure; under even light factors fitted from them alone strayed to 0.7 and 1.43.
// Each pair's equation is then weighted by sqrt(samples) / max(1.4826 MAD of its log
// ratios, 0.02) (the level row by the largest weight): a pair seen over a little surface,
// or through walls of a 2.5D mesh that one photograph sees as roof and the other as
// ground, no longer pulls the factors as far as a large overlap both see alike.
struct SeamMesh {
  const VerticesRef* V;
  const FacesRef* F;
  const Candidates* top;
};
inline constexpr size_t kOverlapSamples = 1000000;
Gains seam_gains(const std::vector<int32_t>& nb, const std::vector<int32_t>& lab,
                 const std::vector<float>& uvp, const ViewSet& views,
                 const ById<double>* brighten = nullptr, const SeamMesh* mesh = nullptr);

// Every factor divided, per channel, by the lower weighted median factor (each view
// weighted by its charts in `glabel`, equal weights when those sum to 0), floored at
// 1e-6 before, clipped to [lo, hi] after; float32. ValueError for a negative chart label.
// An empty `gain` gives an empty result (the caller hands back its own object).
Gains keep_level(const ById<std::vector<double>>& gain, const std::vector<int64_t>& glabel,
                 double lo = 0.7, double hi = 1.43);

}  // namespace velmora::texturing
