#pragma once
// The OpenCL devices of the machine, as the GPU engines and the bindings see them. The
// OpenCL objects behind a device (its context, the programs built on it) live in
// platform/gpu/opencl.hpp, which only engine sources include.
#include <memory>
#include <string>
#include <vector>

namespace velmora::gpu {

struct DeviceHandle;

// One OpenCL device; `name` as the driver reports it, its memory sizes in bytes.
struct Device {
  std::string name;
  std::shared_ptr<const DeviceHandle> handle;
  unsigned long long global_mem_size = 0;
  unsigned long long max_mem_alloc_size = 0;
};

// Every device of every platform; empty when no platform or driver is installed or the
// listing fails (never an error).
std::vector<Device> available();

// Programs compiled so far: an engine whose source and options were built before on its
// device reuses that program.
long long programs_built();

// Floating-point operations per second of a loop of independent multiply-adds on the
// device (a multiply-add counts 2): the device's arithmetic peak, for benchmarks.
double fma_peak_flops(const Device& d);

}  // namespace velmora::gpu
