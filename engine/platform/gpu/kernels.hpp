#pragma once
// The OpenCL C source of the tile engine's kernels.
namespace velmora::gpu {
extern const char* const kDenseKernels;
}
