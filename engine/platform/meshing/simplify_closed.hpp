#pragma once
// Simplification of closed meshes that keeps them closed (CGAL; its own translation unit).
#include "platform/meshing/mesh.hpp"

namespace velmora::meshing {

// Garland-Heckbert edge collapse of a closed, consistently oriented triangle mesh towards
// `target` triangles, each collapse keeping the surface a closed 2-manifold; vertices
// move to their quadrics' optimum. False (and `out` untouched) when the mesh is not such
// a mesh: a boundary, a vertex with two fans, an edge in more than two faces.
bool simplify_closed(const VertsRef& V, const FacesRef& F, long long target, Mesh& out);

}  // namespace velmora::meshing
