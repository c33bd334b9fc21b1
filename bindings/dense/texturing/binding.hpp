#pragma once
// Between the files of velmora.dense.texturing: the settings table and the conversion of
// meshes, views and per-view maps to the engine's types.
#include <nanobind/nanobind.h>

#include <deque>
#include <vector>

#include "dense/sorvil/view.hpp"
#include "dense/texturing/settings.hpp"
#include "dense/texturing/texture.hpp"
#include "dense/texturing/types.hpp"
#include "glue/glue.hpp"

namespace velmora::texturing_py {

namespace nb = nanobind;
namespace tx = velmora::texturing;

glue::Settings<tx::Settings>& settings();

// (n, 3) vertices as float64 rows; ValueError naming `what` for another shape.
tx::Vertices vertices(nb::handle V, const char* what = "V");
// (m, 3) vertex indices; ValueError for another shape or an index beyond int32.
tx::Faces faces(nb::handle F, const char* what = "F");

// Views converted for one call: the records, the arrays they show and the set by id.
struct Views {
  std::deque<sorvil::View> store;
  std::vector<nb::object> keep;
  tx::ViewSet set;
  // Reads the camera fields (w, h, fx, fy, cx, cy, Rcw, C) and, with `image`, the bgr
  // array of the record `v` (any object with these attributes: a sorvil View).
  const sorvil::View& add(long long id, nb::handle v, bool camera, bool image);
};
// The views of `ids` from the mapping `views`, looked up as the mapping does.
void add_views(Views& out, nb::handle views, const std::vector<long long>& ids, bool camera,
               bool image);

// A 2-D array as a cv::Mat view (bool as 0/1 bytes; another element type than those
// OpenCV holds as float64); the array is kept in `keep`.
cv::Mat map_view(nb::handle a, std::vector<nb::object>& keep, const char* what);
// The maps of the keys of `maps` that are among `ids` (others are never read).
void add_maps(tx::MapSet& out, nb::handle maps, const std::vector<long long>& ids,
              std::vector<nb::object>& keep, const char* what);

// The ids of an ordered collection, each by operator.index.
std::vector<long long> id_list(nb::handle ids);

// Flat copies of arrays of any shape, in the element type named.
std::vector<int32_t> int32s(nb::handle a, const char* what);
std::vector<int64_t> int64s(nb::handle a, const char* what);
std::vector<long long> longs(nb::handle a, const char* what);
std::vector<float> float32s(nb::handle a, const char* what);
std::vector<uint8_t> bytes_of(nb::handle a);
// Per face labels and the adjacency of `m` faces, as arrays must match.
std::vector<int32_t> labels_of(nb::handle lab, const char* what = "lab");

// The engine's texture result from the host's dictionary (pos, uv, page_of_face, pages,
// n_untextured as the writers read them); `keep` holds the arrays the pages show.
tx::TextureResult result_of(nb::handle tex, std::vector<nb::object>& keep, bool counts);

void bind_scoring(nb::module_& m);
void bind_labels(nb::module_& m);
void bind_layout(nb::module_& m);
void bind_colour(nb::module_& m);
void bind_pages(nb::module_& m);
void bind_texture(nb::module_& m, const tx::Settings& at_load);
void bind_writers(nb::module_& m);

}  // namespace velmora::texturing_py
