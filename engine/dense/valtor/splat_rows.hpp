#pragma once
// The splatting accumulator's arithmetic for one of the nine offsets over a run of points,
// over plain arrays that the compiler vectorises (AVX2 where the processor has it). The
// weights are those of the one-point form bit for bit (float64, no contraction into
// multiply-adds); the additions into the grid stay with the caller, in point order.
#include <cstddef>
#include <cstdint>

namespace velmora::valtor::splat {

// Points as the accumulator keeps them: grid position (u, v) in single precision, its own
// cell (ci, ri) = floor(u, v), and the height from z0.
struct Points {
  const float* u;
  const float* v;
  const std::int32_t* ci;
  const std::int32_t* ri;
  const float* zr;
};

// For points [0, n): the cell (ci + dx, ri + dy) as a flat index r * W + c, or -1 where it
// lies outside the W x H grid or its centre is farther than sqrt(2) cells; the weight
// w = 1 / max(d^2, 0.0025) and w * zr.
void offset_weights(const Points& p, std::size_t n, int dx, int dy, long long W, long long H,
                    std::int64_t* k, double* w, double* wz, bool portable = false);

// Grid positions of n points, u = float((x - x0) / res) and v = float((y1 - y) / res), and
// their cells floor(u), floor(v); in = 0 (cells 0) where a position is not finite or its
// cell would leave -lim ... lim, lim = 2^31 - 3.
void positions(const double* x, const double* y, std::size_t n, double x0, double y1, double res, float* u,
               float* v, std::int32_t* ci, std::int32_t* ri, std::int32_t* in, bool portable = false);

}  // namespace velmora::valtor::splat
