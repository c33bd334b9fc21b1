#pragma once
// The 3D mesh built through the mesh module, with smoothing and hole filling where a
// device has the memory for it, and a plain build when it has not or when the smoothing
// build fails.
#include <exception>
#include <functional>
#include <optional>
#include <string>

#include "base/callbacks.hpp"
#include "dense/sorvil/view.hpp"
#include "platform/meshing/tsdf.hpp"

namespace velmora::sorvil {

// The mesh module's operations as one call sees them.
struct MeshBuilder {
  std::function<bool()> smooth_fits;        // some device fits the smoothing
  std::function<double()> smooth_gpu_bytes;  // the bytes the smoothing needs
  // Builds the mesh (the caller keeps it); with_dsm false leaves the DSM out.
  std::function<void(bool smooth, bool with_dsm)> build;
  // Whether a build's failure may be answered by the plain build (an ordinary error, not
  // a request to stop the process); fills in its message.
  std::function<bool(const std::exception_ptr&, std::string& message)> ordinary;
};

struct MeshOutcome {
  bool smooth = false;                // smoothing in effect
  std::optional<std::string> reason;  // why it was skipped
};

// "không GPU nào có từ <bytes / 0.6 in GiB, one decimal> GB bộ nhớ trở lên"
std::string no_gpu_reason(double smooth_gpu_bytes);

// The mesh module's view of a depth map: the camera scaled onto the map's grid.
meshing::DepthView depth_view(const View& v, const cv::Mat& depth);

MeshOutcome mesh_with_fallback(bool smooth, const MeshBuilder& ops, const Progress& progress,
                               const Cancel& cancel);

}  // namespace velmora::sorvil
