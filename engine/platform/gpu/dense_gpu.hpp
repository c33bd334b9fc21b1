#pragma once
// The dense sweep's tile engine on an OpenCL 1.2 device: per tile the cost volume over
// the height levels (level projection, bilinear samples, mean absolute deviation or
// variance across the views), its box mean and the semi-global aggregation, computed on
// the device with the same float32 arithmetic as the processor path.
#include <Eigen/Core>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/gpu/device.hpp"

namespace velmora::gpu {

struct Camera {
  Eigen::Matrix3d R;  // camera-to-world; the camera coordinates are (P - C) R
  Eigen::Vector3d C;
  double f = 0, cx = 0, cy = 0;  // focal length and principal point, photograph pixels
};

// A grey image (row-major float32, `stride` floats per row) and its scale, grey-image
// pixels per photograph pixel. No data: the photograph is not usable. `keep` owns the
// pixels; a paged engine holds it for its refills, an engine with every image on the
// device lets it go once they are uploaded.
struct GrayImage {
  const float* data = nullptr;
  int rows = 0, cols = 0;
  size_t stride = 0;
  double sc = 0;
  std::shared_ptr<const void> keep;
};

struct Settings {
  // Bytes of device memory the photographs may take; 0: half of the device's memory.
  // When they do not all fit, the engine holds `nslots` of them and refills per tile.
  long long MEM_BUDGET = 0;
  // Fault injection for the failure paths: "" none, "build" the program does not
  // compile, "tile" every tile meets a refused device call.
  std::string FAULT;
  // The device's double precision for the projection and the box sums, when it has it;
  // off (or without it), the projection runs here and the box sums in float32.
  bool DEVICE_FP64 = true;
  void Check() const;
};

// Bytes moved between host and device by one tile_volume call.
struct Traffic {
  long long to_device = 0, from_device = 0;
};

class DenseGPU {
 public:
  // Builds the program and uploads the grey images (all of them, or paged). Build and
  // allocation errors raise.
  DenseGPU(const Device& device, std::vector<Camera> cams, std::vector<GrayImage> gray,
           std::vector<double> levels, const Settings& s);
  ~DenseGPU();
  DenseGPU(const DenseGPU&) = delete;
  DenseGPU& operator=(const DenseGPU&) = delete;

  bool paged() const;
  long long nslots() const;
  const std::string& name() const;

  // The (nl, h, w) volume of a tile whose cell (r, c) lies at (x0c + c res, y0c - r res)
  // with base height pz[r w + c]: the per-level cost box-filtered over win x win
  // (reflected without repeating the edge) and, with sgm, aggregated over 4 or 8
  // directions. Every failure raises; there is no empty answer.
  std::vector<float> tile_volume(const std::vector<int>& views, double x0c, double y0c, double res,
                                 const double* pz, int h, int w, double p1, double p2,
                                 long long win, bool sgm, bool var, bool eight);
  Traffic last_traffic() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace velmora::gpu
