#pragma once
// The OpenCL C++ interface as the engines use it (errors as exceptions), the object
// behind a `Device`, one context per device shared by every engine on it, and the cache
// of built programs, so that a second engine with the same source and options does not
// compile again. Included by engine sources only.
#ifndef CL_HPP_ENABLE_EXCEPTIONS
#define CL_HPP_ENABLE_EXCEPTIONS
#endif
#include <CL/opencl.hpp>

#include <string>

#include "platform/gpu/device.hpp"

namespace velmora::gpu {

struct DeviceHandle {
  cl::Device dev;
};

// An OpenCL failure as the engine's error, with the call and the status code: allocation
// and resource failures as MemoryError, the rest as RuntimeError.
[[noreturn]] void rethrow_cl(const cl::Error& e);

// The compiler's first error of a build log without its file location ("error: f.cl:3:2:
// text" or "f.cl:3:2: error: text"), else the log's first line.
std::string build_error(const std::string& log);

// The device behind a Device (ValueError without one).
const cl::Device& cl_device(const Device& d);

// The one context on the device, made at the first call.
cl::Context context(const cl::Device& dev);

// The program of `source` built for the device in its shared context with `options`,
// built once and kept. A failing build raises RuntimeError "OpenCL program build failed
// (<status>): <first error of the log>" and is not kept.
cl::Program program(const cl::Device& dev, const std::string& source, const std::string& options);

}  // namespace velmora::gpu
