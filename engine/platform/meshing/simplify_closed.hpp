#pragma once
// Simplification of closed meshes that keeps them closed (CGAL; its own translation unit).
#include "platform/meshing/mesh.hpp"

namespace velmora::meshing {

// Garland-Heckbert edge collapse of a closed, consistently oriented triangle mesh towards
// `target` triangles, each collapse keeping the surface a closed 2-manifold; vertices
// move to their quadrics' optimum. False (and `out` untouched) when the mesh is not such
// a mesh: a boundary, a vertex with two fans, an edge in more than two faces. With
// `max_edge` > 0 no collapse places its vertex farther than that from a vertex of its new
// one-ring, so the collapses make no edge longer than `max_edge` (the edges of the input
// that are longer may stay); the simplification then stops short of `target` when no
// collapse is left within the bound.
bool simplify_closed(const VertsRef& V, const FacesRef& F, long long target, Mesh& out,
                     double max_edge = 0.0);

}  // namespace velmora::meshing
