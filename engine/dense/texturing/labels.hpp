#pragma once
// Faces across each edge, and the choice of one view per face: candidate scores against
// agreement with the neighbours (iterated conditional modes, even and odd faces in turn).
#include <cstdint>
#include <vector>

#include "dense/texturing/types.hpp"

namespace velmora::texturing {

// Per face (m x 3, row-major) the face across edge slot s (corner s to corner s + 1 mod
// 3), -1 where none. Edges are matched by their unordered vertex pair through a stable
// sort of 64-bit keys; where three or more slots share one, the first of the sorted run
// names the second and every later one its predecessor. ValueError without faces.
std::vector<int32_t> adjacency(const FacesRef& F);

// One view id per face: lab starts at each face's best candidate; step `it` updates the
// faces of its parity at once from the labels as they stood, choosing the candidate of
// least loss + lam x (neighbours labelled otherwise), the lower column on ties. A face
// without candidates ends at -1. `nb` has three columns per face of `c`.
std::vector<int32_t> smooth_labels(const Candidates& c, const std::vector<int32_t>& nb,
                                   long long iters = 12, double lam = 0.12);

}  // namespace velmora::texturing
