#pragma once
// Robust spread and plane fits for the DSM extension's baselines, and the hold-out test
// that compares them where it matters: beyond the known heights.
#include <Eigen/Core>

#include <cstdint>
#include <optional>
#include <span>

namespace velmora::lumarch {

// 1.4826 x the median absolute deviation of the finite values; +inf without any.
double nmad(std::span<const double> x);

// v ~ a gx + b gy + c by weighted least squares (numpy's minimum-norm lstsq), refitted
// `iters` times on the points within 3 NMAD + 1e-6 of the last fit. Only finite v take
// part; `w` null means equal weights. Starts (and stays, with under three points) at
// (0, 0, median of the finite v).
Eigen::Vector3d fit_plane(std::span<const double> gx, std::span<const double> gy,
                          std::span<const double> v, const double* w, int iters = 3);

struct HoldOut {
  std::optional<double> plane, dem;  // none when no sector could be scored
};

// Median extrapolation error of the plane, and of the DEM plus a correction plane when
// `d` is given: each of `nsec` angular sectors around the centre is hidden in turn,
// fitted on the rest and scored on its outer half. Above 20000 points a subsample drawn
// from `seed` is used, so equal inputs give equal answers.
HoldOut cv_extrap(std::span<const double> gx, std::span<const double> gy, std::span<const double> z,
                  const double* d, const double* w, int nsec = 8, std::uint64_t seed = 0);

}  // namespace velmora::lumarch
