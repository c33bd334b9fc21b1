#pragma once
// The OpenCL C source of the PatchMatch kernels (sorvil_init, sorvil_init_from,
// sorvil_iter), built with "-DWSTEP=<step> -cl-mad-enable".
namespace velmora::sorvil {
extern const char* const kKernel;
}
