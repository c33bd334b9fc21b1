#pragma once
// The sweep's host made of its parts, for the engine's own run and for a host that hands
// in its own grey set, sizes, switches or tile engines: the grey set is asked once, each
// image checked and kept as continuous float32; the coarse pass's figures go to the run
// facts as the record "dsm_c2f".
#include <functional>
#include <memory>

#include "base/host.hpp"
#include "photo/lumarch/dense/sweep.hpp"
#include "platform/gpu/dense_gpu.hpp"

namespace velmora::lumarch {

struct DenseParts {
  // The grey set for the target ground pixel: per camera an image or nothing.
  std::function<std::vector<std::optional<GrayEntry>>(double target)> gray;
  std::function<std::vector<std::array<double, 2>>()> image_sizes;
  std::function<FootprintSwitches()> footprint;
  // The tile engines for the levels over the checked grey set; null: none.
  std::function<std::unique_ptr<GpuProvider>(const std::vector<double>& levels,
                                             const std::vector<const GrayEntry*>& gray)>
      gpu;
  FactSink* facts = nullptr;  // null: the figures go nowhere
};

class PartsDenseHost final : public DenseHost {
 public:
  // `n` cameras; a grey set shorter than that leaves the rest without an image.
  PartsDenseHost(size_t n, DenseParts parts) : n_(n), parts_(std::move(parts)) {}
  // ValueError for a grey image that is not 2-D.
  const std::vector<const GrayEntry*>& gray(double target) override;
  bool has_gray() override { return ready_; }
  std::vector<std::array<double, 2>> image_sizes() override { return parts_.image_sizes(); }
  FootprintSwitches footprint() override { return parts_.footprint(); }
  GpuProvider* gpu(const std::vector<double>& levels) override;
  void record_c2f(double out_frac, bool used) override;

 private:
  size_t n_;
  DenseParts parts_;
  bool ready_ = false;
  std::vector<std::optional<GrayEntry>> entries_;
  std::vector<const GrayEntry*> ptrs_;
  std::unique_ptr<GpuProvider> gpu_;
};

// The tile engine of an OpenCL device's DenseGPU (ValueError for base heights that are
// not h x w).
std::unique_ptr<TileEngine> gpu_tiles(std::shared_ptr<gpu::DenseGPU> e);

// The grey set as the OpenCL engine takes it: per camera the image's pixels (held by the
// engine while it needs them) and scale; a camera without an image, or past the set,
// has none.
std::vector<gpu::GrayImage> gpu_gray(size_t n, const std::vector<const GrayEntry*>& gray);

// One OpenCL device as the sweep's device: its engine is built over the cameras, the grey
// images and the levels with the engine settings `s`; a failure to build it (a program
// that does not compile, memory the device refuses) is a RuntimeError with its text.
std::unique_ptr<GpuDevice> gpu_device(gpu::Device d, scene::Cameras cams,
                                      std::vector<gpu::GrayImage> gray, std::vector<double> levels,
                                      const gpu::Settings& s);

// The machine's OpenCL devices (gpu::available, listed when the sweep asks) over the grey
// set of `cams.size()` cameras.
std::unique_ptr<GpuProvider> machine_gpus(const scene::Cameras& cams,
                                          const std::vector<const GrayEntry*>& gray,
                                          const std::vector<double>& levels, const gpu::Settings& s);

}  // namespace velmora::lumarch
