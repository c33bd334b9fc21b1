#pragma once
// From one view per face to an atlas layout: corner pixels in the chosen photograph,
// charts (connected faces of one photograph within one grid cell), shelf packing of
// their boxes on square pages, and the atlas pixel budget from free memory.
#include <cstdint>
#include <vector>

#include "dense/texturing/settings.hpp"
#include "dense/texturing/types.hpp"

namespace velmora::texturing {

// Per face and corner (m x 3 x 2, float32) the (column, row) of the corner in the image
// of the face's label, with the depth floored at 0.1; NaN for label -1. KeyError for a
// label without a view.
std::vector<float> project_faces(const VerticesRef& V, const FacesRef& F, const ViewSet& views,
                                 const std::vector<int32_t>& lab);

// Per face its chart: the connected components of edges between faces of equal label
// and equal cell (cq m x 3), numbered by their smallest face index over all faces (so
// with gaps); -1 for label -1.
std::vector<int64_t> chart_ids(const std::vector<int32_t>& nb, const std::vector<int32_t>& lab,
                               const std::vector<int64_t>& cq);

struct Packing {
  std::vector<int32_t> pos;    // per rectangle (page, x, y), input order
  long long npages = 1;
  std::vector<long long> used;  // per page, the rows in use
};
// Shelves on square pages of side `page`, tallest rectangles first (stable among equal
// heights). `sizes` holds (width, height) pairs. ValueError "Mot mieng ket cau lon hon
// trang atlas." when the packing reaches one wider or taller than the page.
Packing pack_shelf(const std::vector<long long>& sizes, long long page = 4096);

// A quarter of the free bytes at 3 bytes a pixel, within [ATLAS_MIN_PX, ATLAS_MAX_PX].
double atlas_max_px(double avail_bytes, const Settings& s);

}  // namespace velmora::texturing
