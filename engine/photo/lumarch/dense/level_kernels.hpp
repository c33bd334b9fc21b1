#pragma once
// The inner loops of the level projection: one view's samples over a run of cells, and
// the per-cell cost over the views' samples. Each has a portable form and an AVX2 form
// chosen at run time; both give the same bits (plain float32 operations in the same
// order, no fused multiply-add; this file is compiled without contraction).
#include <cstddef>

namespace velmora::lumarch {

// One view at one level over a run of cells.
struct LevelView {
  const float* A0 = nullptr;  // x numerator at the base height
  const float* B0 = nullptr;  // y numerator
  const float* W0 = nullptr;  // depth at the base height
  const float* g = nullptr;   // grey image, row-major
  size_t stride = 0;          // floats per grey row
  float dwz = 0, da = 0, db = 0, bx = 0, by = 0;
  float xhi = 0, yhi = 0;  // columns - 3.5 and rows - 3.5
};

// True when the processor runs the AVX2 kernels.
bool level_kernels_use_avx2();

// S[c] the bilinear grey sample (0 where invalid), M[c] 1 where the sample lies within
// 2.5 .. xhi and 2.5 .. yhi (inclusive), else 0; for c in 0 .. n - 1.
void sample_view(const LevelView& v, size_t n, float* S, float* M, bool avx2);

// cost[c] over the nv views' rows S + vi * ld and M + vi * ld: the mean absolute (or,
// with var, squared) deviation of the valid samples from their mean, divided by the
// count; `fallback` where fewer than two samples are valid. `work` holds 3 n floats.
void view_cost(const float* S, const float* M, size_t nv, size_t ld, size_t n, bool var,
               float fallback, float* work, float* cost, bool avx2);

}  // namespace velmora::lumarch
