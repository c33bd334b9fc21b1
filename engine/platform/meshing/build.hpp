#pragma once
// build_mesh: depth maps fused into a sparse TSDF volume, optionally with a DSM as weak
// vertical observations, meshed by marching cubes; with smoothing, holes are closed by
// spreading the distance into unobserved voxels beside the surface and the mesh is
// Taubin-smoothed, both on an OpenCL device. Colours come from the nearest fused point.
#include <optional>
#include <vector>

#include "base/callbacks.hpp"
#include "platform/meshing/mesh.hpp"
#include "platform/meshing/settings.hpp"
#include "platform/meshing/tsdf.hpp"

namespace velmora::meshing {

struct BuiltMesh {
  Verts V;
  Faces F;
  Colors rgb;
  Normals normals;
  long long updates = 0;  // voxel updates of the fusion
  size_t blocks = 0;
};

// ValueError before any work for a voxel that is not a positive number, a weight map of
// another size than its depth map, or a frame too large for the voxel; Cancelled when
// `cancel` answers true (asked once per view).
BuiltMesh build_mesh(const std::vector<DepthView>& views, const VertsRef& xyz, const ColorsRef& rgb,
                     double vox, bool smooth, const std::optional<DsmGrid>& dsm, const Settings& s,
                     const Progress& progress, const Cancel& cancel);

// Taubin smoothing (lambda, mu) of the vertices over the mesh's edges, `iters` pairs of
// steps, on the CPU (the reference of the device kernel).
void taubin_cpu(Verts& V, const FacesRef& F, int iters, double lambda = 0.5, double mu = -0.53);

}  // namespace velmora::meshing
