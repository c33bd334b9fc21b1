#pragma once
// Triangle meshes as the dense stage hands them around: vertex rows (east, north, up in
// metres, float64), triangle rows of three vertex numbers (int32), colours as uint8 red,
// green, blue rows, unit normals as float32 rows. The operations that every mesh goes
// through: simplification, normals, colours from a point cloud, the open boundary and
// the PLY file.
#include <Eigen/Core>

#include <cstdint>
#include <string>
#include <vector>

#include "base/callbacks.hpp"

namespace velmora::meshing {

using Verts = Eigen::Matrix<double, Eigen::Dynamic, 3, Eigen::RowMajor>;
using Faces = Eigen::Matrix<std::int32_t, Eigen::Dynamic, 3, Eigen::RowMajor>;
using Colors = Eigen::Matrix<std::uint8_t, Eigen::Dynamic, 3, Eigen::RowMajor>;
using Normals = Eigen::Matrix<float, Eigen::Dynamic, 3, Eigen::RowMajor>;

using VertsRef = Eigen::Ref<const Verts>;
using FacesRef = Eigen::Ref<const Faces>;
using ColorsRef = Eigen::Ref<const Colors>;
using NormalsRef = Eigen::Ref<const Normals>;

struct Mesh {
  Verts V;
  Faces F;
};

// ValueError unless every vertex number of F lies in [0, n_vertices).
void check_faces(const FacesRef& F, long long n_vertices);

// Quadric edge-collapse simplification towards `target` triangles, without a bound on
// the geometric error. A mesh with an open boundary keeps it in place, and only the
// vertices the remaining triangles use are kept, in their old order. A closed,
// consistently oriented 2-manifold stays one of the same genus: its collapses are checked
// against the link condition and its vertices move to their quadrics' optimum. Call only
// with target below the number of triangles (the caller keeps the mesh as it is otherwise).
// On such a closed mesh a positive `max_edge` bounds the edges the collapses make (edges
// the input has longer may stay), at the cost of stopping above `target` when the bound
// leaves no collapse; an open mesh ignores it.
Mesh simplify(const VertsRef& V, const FacesRef& F, long long target, double max_edge = 0.0);

// The length of each triangle's edges, three a triangle (corner j to corner j + 1) in the
// triangles' order; ValueError as check_faces for a vertex number outside V.
std::vector<double> edge_lengths(const VertsRef& V, const FacesRef& F);
// The longest of them; 0 without triangles.
double longest_edge(const VertsRef& V, const FacesRef& F);

// Area-weighted unit normals (right-handed triangle winding); zero for a vertex that no
// triangle with an area uses.
Normals vertex_normals(const VertsRef& V, const FacesRef& F);

// The mean colour of the k points of the cloud nearest to each vertex (rounded to the
// nearest level); grey 128 everywhere when the cloud is empty.
Colors vertex_colors(const VertsRef& V, const VertsRef& xyz, const ColorsRef& rgb, int k = 4);

// Drops the connected parts (triangles joined through shared vertices) whose area is
// below `min_area`, with the vertices only they used; the kept vertices stay in order.
void drop_small_parts(Mesh& m, double min_area);

// Total length of the edges that belong to exactly one triangle.
double boundary_length(const VertsRef& V, const FacesRef& F);

// Binary little-endian PLY: x y z as double, red green blue as uchar (when rgb has rows),
// nx ny nz as float (when normals has rows), then the triangles as uchar-counted int
// lists. Written under a temporary name beside the target and renamed over it; returns
// the file's size in bytes. OSError when the folder cannot take the file (nothing left
// behind).
long long write_ply(const std::string& path, const VertsRef& V, const FacesRef& F,
                    const ColorsRef& rgb, const NormalsRef& normals);

}  // namespace velmora::meshing
