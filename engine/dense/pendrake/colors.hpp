#pragma once
// Vertex colours of a mesh from each face's best view: one pixel at the face centre,
// vertex = mean of its coloured faces, uncoloured vertices filled from coloured
// neighbours one ring per pass (at most 20), grey 128 where nothing reaches.
#include <opencv2/core.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <utility>
#include <vector>

#include "base/callbacks.hpp"

#include "dense/pendrake/coverage.hpp"
#include "platform/meshing/mesh.hpp"

namespace velmora::pendrake {

struct ColorView {
  Cam cam;
  cv::Mat bgr;  // CV_8UC3 (h, w)
};

struct VertexColors {
  meshing::Colors rgb;
  long long textured = 0;  // faces that took a colour from an image
};

// The working images by image index, in the caller's order.
using Views = std::vector<std::pair<long long, ColorView>>;

// `best` holds per face its best view's id (a key of `views`) or -1.
VertexColors colors_from_best(const meshing::VertsRef& V, const meshing::FacesRef& F,
                              const std::map<long long, ColorView>& views,
                              const std::vector<std::int32_t>& best);

// Per face, the id of its best view or -1.
using BestViews = std::function<std::vector<std::int32_t>(
    const meshing::VertsRef& V, const meshing::FacesRef& F, const Progress& progress)>;

// The texturing ranking's first candidate per face: validity masks with the default
// erosion, up to k_top candidates, and one zero depth map per image size, so that no face
// is rejected as occluded.
std::vector<std::int32_t> best_views(const meshing::VertsRef& V, const meshing::FacesRef& F,
                                     const Views& views, int k_top, const Progress& progress);

// Colours from the best view of each face as `best` ranks them. KeyError for a best id
// that is not among `views`, ValueError when a best view's image is not 3-channel.
VertexColors vertex_colors(const meshing::VertsRef& V, const meshing::FacesRef& F,
                           const Views& views, const BestViews& best, const Progress& progress);

}  // namespace velmora::pendrake
