#pragma once
// build: the 2.5D mesh of a DSM restricted to what enough views see, its vertex colours
// from each face's best view and its normals, as pendrake's module builds it.
#include <opencv2/core.hpp>

#include <optional>
#include <utility>
#include <vector>

#include "base/callbacks.hpp"
#include "dense/pendrake/coverage.hpp"
#include "dense/pendrake/grid_mesh.hpp"
#include "dense/pendrake/settings.hpp"
#include "dense/sorvil/view.hpp"
#include "platform/meshing/mesh.hpp"

namespace velmora::pendrake {

struct BuiltMesh {
  meshing::Verts V;
  meshing::Faces F;
  meshing::Colors rgb;
  meshing::Normals normals;
  long long textured_faces = 0;
};

// The views (camera and colour image) by id, in the caller's order.
using ViewList = std::vector<std::pair<long long, const sorvil::View*>>;

// The camera of a view.
Cam cam_of(const sorvil::View& v);

// Each face's best view (-1: none): the views' valid masks and scores against empty depth
// maps (no face occluded), `k_top` candidates a face.
std::vector<std::int32_t> best_views(const meshing::VertsRef& V, const meshing::FacesRef& F,
                                     const ViewList& views, int k_top);

// The grid mesh of the DSM at `target_res` (vertices kept where at least `min_cover`
// views see them; 0: everywhere), one line to `progress`, colours from the best views,
// area-weighted normals.
BuiltMesh build(const Dsm& dsm, const ViewList& views, double target_res, long long min_cover,
                const Settings& s, int k_top, const Progress& progress);

}  // namespace velmora::pendrake
