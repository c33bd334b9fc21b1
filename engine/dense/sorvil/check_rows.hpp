#pragma once
// The pixel arithmetic of the two depth checks, a row of a reference map at a time: the
// row's candidate pixels are back-projected, projected into each source, looked up there
// and carried back into the reference, over plain arrays that the compiler vectorises.
// Every value is computed with the operations, operands and order of the one-pixel form
// (float64 throughout, no contraction into multiply-adds), so the masks do not depend on
// the processor's vector width; a build for AVX2 is chosen at run time where it runs.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace velmora::sorvil::rows {

// A pinhole camera as the checks read it: R maps camera to world (row-major), C the
// centre; ax[c] = (c - cx) / fx for every column, ay[r] = (r - cy) / fy for every row.
struct Cam {
  double R[9];
  double C[3];
  double fx, fy, cx, cy;
  const double* ax;
  const double* ay;
};

struct Source {
  Cam cam;
  int w, h;          // the view's size: the pixels the checks may read
  const float* d;    // depth map, row `r` at d + r * stride
  std::size_t stride;
};

struct Map {
  Cam cam;
  int w, h;
  const float* d;
  std::size_t d_stride;
  const float* cost;  // geometric filter only; empty for the two-way check
  std::size_t cost_stride;
  float max_cost;
  const std::uint8_t* tex;  // texture mask or null
  std::size_t tex_stride;
  std::uint8_t* out;  // removal mask (two-way check) or keep mask (geometric filter)
  std::size_t out_stride;
};

struct Params {
  double tol;             // reprojection limit in pixels
  double depth_tol;       // geometric filter: relative depth agreement
  long long min_consistent;
};

// Writes the two-way check's removal mask (1 where more sources disagree than agree) into
// the candidate pixels of `m.out`, which the caller has cleared. `portable`: the build
// without AVX2 even where the processor has it.
void lr_map(const Map& m, const std::vector<Source>& src, const Params& p, bool portable = false);
// Writes the geometric filter's keep mask (1 where at least min_consistent sources agree)
// in the same way.
void geo_map(const Map& m, const std::vector<Source>& src, const Params& p, bool portable = false);

// Whether hypot(dx, dy) compares to `tol` as `<` (strict) or `<=`, exactly as hypot's own
// value compares (an infinite component is an infinite length, also beside a NaN).
bool below(double dx, double dy, double tol, bool strict);

// World points C + R (ax z, ay z, z) of n pixels, by the checks' own back-projection (fusion
// and the DSM splat lift a pixel to the same bits).
void world_points(const Cam& c, double ay, const double* ax, const double* z, int n, double* P0, double* P1,
                  double* P2, bool portable = false);

}  // namespace velmora::sorvil::rows
