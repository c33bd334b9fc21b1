#pragma once
// Face geometry, the pixels of each view that hold image data, and the per-face choice
// of candidate views by viewing angle and resolution with an occlusion test.
#include <cstdint>
#include <vector>

#include "base/callbacks.hpp"
#include "dense/texturing/types.hpp"

namespace velmora::texturing {

// Per face, row-major: centre (m x 3), unit normal (m x 3, the zero vector for a
// degenerate face) and area (m), in the type of the vertices.
template <class T>
struct FaceGeometry {
  std::vector<T> cen, nrm, area;
};

// The corners V[F] of every face (V nv x 3 and F m x 3, row-major). A negative index
// counts from the end, as an array index does; one outside the vertices is an IndexError.
template <class T>
FaceGeometry<T> face_geometry(const T* V, long long nv, const int32_t* F, long long m);

// The vertex index `i` as an array index of `n` rows: IndexError beyond them.
long long vertex_index(long long i, long long n);

// Per view, in the set's order: CV_8U 0/1 true where the pixel and every image pixel
// within erode_px rows and columns of it are not pure black (positions beyond the image
// do not count). ValueError for a negative margin.
MapSet valid_masks(const ViewSet& views, long long erode_px = 4);

struct ScoreOptions {
  double tol = 1.5;       // occlusion tolerance, mesh units
  double min_cos = 0.15;  // least |cos| of the viewing angle, exclusive
  int k_top = 4;          // candidate columns
};

// The k_top best views of every face among `ids` (in that order): score
// |cos|^1.5 (fx / z) / mean fx for a face centre (and every corner) more than 1.0 in
// front, on columns
// 2 .. w - 4 and rows 2 .. h - 4, not more than tol behind a positive depth at its pixel
// and, with `valid`, on a valid pixel. A score replaces a face's lowest slot only when
// strictly greater. After every 20th view that scored a face, "  Chấm điểm ảnh cho từng
// mặt k/n". KeyError for an id without a view (before scoring), or without a depth map
// or mask when that view has a face to look up.
Candidates score_views(const VerticesRef& V, const FacesRef& F, const ViewSet& views,
                       const MapSet& depth, const std::vector<long long>& ids,
                       const ScoreOptions& opt, const Progress& progress,
                       const MapSet* valid = nullptr);

}  // namespace velmora::texturing
