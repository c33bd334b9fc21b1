#pragma once
// Marching cubes with Lewiner's topologically consistent case tables (face and interior
// ambiguities resolved by the asymptotic decider, a centre vertex where a case needs one),
// walking the grid as scikit-image's `marching_cubes` does with its defaults, so that the
// two give the same vertices in the same order and the same oriented triangles.
#include <Eigen/Core>

#include "platform/meshing/mesh.hpp"

namespace velmora::meshing {

// The iso-surface at `level` of a dense float32 grid of n0 x n1 x n2 samples (C order:
// the last axis fastest), sample (a, b, c) at coordinates (a, b, c). Cubes are walked
// with axis 0 slowest; a vertex is made where a triangle first needs it, interpolated
// linearly along its edge (a centre vertex: the cube's eight corners weighted by the
// inverse of their distance from the level), rounded to float32. Triangles wind so that their normals point towards values
// below the level (the object holds the larger values). ValueError for a grid with a side
// below 2 or a level outside [min, max] of the values; RuntimeError when no surface
// crosses the grid.
Mesh marching_cubes_lewiner(const float* values, int n0, int n1, int n2, double level);

}  // namespace velmora::meshing
