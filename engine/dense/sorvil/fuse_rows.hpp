#pragma once
// The pixel arithmetic of voxel fusion, a row of kept pixels at a time, over plain arrays
// that the compiler vectorises (AVX2 where the processor has it). The values are those of
// the one-pixel form, bit for bit: see check_rows.hpp for the order of the sums.
#include <cstdint>

#include "dense/sorvil/check_rows.hpp"

namespace velmora::sorvil::rows {

// World points C + R (ax z, ay z, z) of n pixels and their voxel indices floor(P / voxel)
// offset by 2^20; ok = 0 where an index leaves -2^20 ... 2^20 - 1 (or is not a number).
// `portable`: the build without AVX2 even where the processor has it.
void voxel_points(const Cam& c, double ay, const double* ax, const double* z, int n, double voxel,
                  double* P0, double* P1, double* P2, std::int32_t* q0, std::int32_t* q1, std::int32_t* q2,
                  std::int32_t* ok, bool portable = false);

// The least and greatest depth of the pixels whose mask byte is not zero, folded into lo
// and hi; a depth that is not a number takes no part.
void depth_range(const std::uint8_t* mask, const float* depth, int n, float& lo, float& hi);

}  // namespace velmora::sorvil::rows
