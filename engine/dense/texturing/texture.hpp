#pragma once
// texture_mesh: one photograph per face, charts packed on atlas pages with colour factors
// between photographs, and per-corner texture coordinates; everything in the caller's
// thread. The dense driver and the object modes call it directly.
#include <opencv2/core.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "base/callbacks.hpp"
#include "dense/texturing/settings.hpp"
#include "dense/texturing/types.hpp"

namespace velmora::texturing {

struct TextureOptions {
  long long page = 4096;     // page side, pixels
  double cell = 10.0;        // grid cell that bounds a chart, mesh units
  long long pad = 2;         // margin round a chart box, pixels
  double tol = 1.5;          // occlusion tolerance
  double hires_scale = 1.0;  // resolution of the hires images over the view images
  double max_atlas_px = 256000000.0;
  double label_lam = 0.12;
  long long label_iters = 12;
  // Seam samples brightened by their photograph's brightness factor, so that the seam
  // factors only correct what the brightness factors leave.
  bool brighten_seams = true;
  // Colour factors fitted from the surface each pair of photographs both sees (every
  // labelled face read in its own and its other candidate photographs) rather than from
  // the two faces' centres at each seam (see seam_gains).
  bool gains_from_overlap = true;

  TextureOptions() = default;
  // The defaults a module's constants give (label_lam, label_iters).
  explicit TextureOptions(const Settings& s) : label_lam(s.LABEL_LAM), label_iters(s.LABEL_ITERS) {}
};

// The higher-resolution photograph of a view (uint8 BGR; an empty image stands for none).
using Hires = std::function<cv::Mat(long long view_id)>;

struct TextureHost {
  Progress progress;  // finished lines
  Cancel cancel;      // polled before each chart
  Hires hires;        // empty: none
};

// Faces that fill holes: a flat colour each, no photograph.
struct TexturePatch {
  std::vector<uint8_t> mask;  // m, nonzero for a patch face
  std::vector<uint8_t> rgb;   // m x 3, R, G, B
};

struct TextureResult {
  Vertices pos;                  // 3m corners, faces in face_order
  std::vector<float> uv;         // 3m x 2, (u, v) in the face's page, v downwards
  std::vector<int32_t> page_of_face;
  std::vector<cv::Mat> pages;    // CV_8UC3 BGR, `page` wide, rows a multiple of 256
  long long n_untextured = 0;
  long long n_patched = 0;
  double seconds = 0;
  long long labels_used = 0;
  std::vector<int64_t> face_order;
  double scale = 1.0;
};

// `depth`'s ids (in its order) are the candidate views; `occluders`, when given, replaces
// it for the occlusion test. `vertex_rgb` (n x 3, R, G, B) colours the block of the
// untextured faces (grey 128 without). RuntimeError "Da huy dan ket cau." when `cancel`
// answers true; ValueError "Mot mieng ket cau lon hon trang atlas." for a chart larger
// than a page; ValueError naming the view for a hires image that is not uint8 BGR.
TextureResult texture_mesh(const VerticesRef& V, const FacesRef& F, const ViewSet& views,
                           const MapSet& depth, const Vertices* vertex_rgb,
                           const TextureOptions& opt, const TextureHost& host,
                           const MapSet* occluders = nullptr, const TexturePatch* patch = nullptr,
                           int k_top = 4);

}  // namespace velmora::texturing
