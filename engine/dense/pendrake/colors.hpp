#pragma once
// Vertex colours of a mesh from each face's best view: one pixel at the face centre,
// vertex = mean of its coloured faces, uncoloured vertices filled from coloured
// neighbours one ring per pass (at most 20), grey 128 where nothing reaches.
#include <opencv2/core.hpp>

#include <cstdint>
#include <map>
#include <vector>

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

// `best` holds per face its best view's id (a key of `views`) or -1.
VertexColors colors_from_best(const meshing::VertsRef& V, const meshing::FacesRef& F,
                              const std::map<long long, ColorView>& views,
                              const std::vector<std::int32_t>& best);

}  // namespace velmora::pendrake
