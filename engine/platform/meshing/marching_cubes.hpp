#pragma once
// Marching cubes. The triangulation of each of the 256 sign patterns of a cube is
// derived once from the cube's faces: on every face the crossings are joined so that
// the negative corners lie on the segments' right (a face with two diagonal negative
// corners keeps them apart, a rule that depends on the face alone, so two cubes sharing
// the face agree and the surface closes), the segments are chained into loops and each
// loop is fanned into triangles whose normals point to the positive side.
//
// Corner c of a cube sits at offset (c & 1, (c >> 1) & 1, (c >> 2) & 1); edge e joins
// the corners edge_corners(e) and runs along axis edge_axis(e).
#include <Eigen/Core>

#include <array>
#include <cstdint>
#include <vector>

#include "platform/meshing/mesh.hpp"

namespace velmora::meshing {

// The triangles of sign pattern `config` (bit c set: corner c negative) as edge triples.
const std::vector<std::array<std::uint8_t, 3>>& cube_triangles(int config);
std::array<int, 2> edge_corners(int edge);
int edge_axis(int edge);

// The iso-surface value = iso of a dense grid of nx x ny x nz samples (x fastest),
// sample (i, j, k) at origin + step * (i, j, k); samples that are not finite count as
// missing and no cube touching one is meshed. Normals point towards values above iso.
Mesh marching_cubes(const float* values, int nx, int ny, int nz, const Eigen::Vector3d& origin,
                    double step, float iso = 0.f);

}  // namespace velmora::meshing
