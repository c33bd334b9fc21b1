#pragma once
// The smoothing of build_mesh on an OpenCL device: hole filling in the distance volume
// and Taubin smoothing of the mesh. The device is the first one whose memory passes
// smooth_fits; without one, or when the device fails, RuntimeError/MemoryError.
#include "platform/meshing/mesh.hpp"
#include "platform/meshing/settings.hpp"
#include "platform/meshing/tsdf.hpp"

namespace velmora::meshing {

// Volume::fill_holes' computation, run as device kernels.
void fill_holes_gpu(Volume& vol, int reach, const Settings& s, float fill_weight = 0.05f);
// taubin_cpu's computation as a device kernel (single precision about the centre).
void taubin_gpu(Verts& V, const FacesRef& F, int iters, const Settings& s, double lambda = 0.5,
                double mu = -0.53);

}  // namespace velmora::meshing
