#pragma once
// A measured drone scene: image size, ground resolution, flight height, footprint, camera
// spacing and forward overlap, relief, the points' deviation from a smoothed coarse
// surface, and the area covered. Measures only; changes nothing.
#include <Eigen/Core>

#include <array>
#include <optional>
#include <span>
#include <vector>

#include "photo/lumarch/dsm/dsm.hpp"

namespace velmora::zandor {

using Points = lumarch::Points;

// The coarse surface is lumarch's sparse DSM with these arguments (its defaults).
struct DsmArgs {
  double margin = 5.0;
  double res = 0.5;
  double support_m = 15.0;
  double outlier_m = 3.0;
};

struct Spacing {
  double baseline_m = 0, baseline3_m = 0, b_over_h = 0, overlap = 0;
};

struct Profile {
  long long n_images = 0;
  std::array<double, 2> image_px{};  // first camera's (W, H) as read; the caller truncates
  double gsd_m = 0, agl_m = 0;
  std::array<double, 2> footprint_m{};
  double zg_m = 0;
  std::optional<Spacing> spacing;  // four cameras or more
  double relief_m = 0;
  // Both set when the coarse surface could be built.
  std::optional<double> dev_p99_m, frac_outside_zr;
  double area_ha = 0;
};

// Window side of the coarse-surface median: 8 m in cells, half to even, made odd, at
// least 3.
int smoothing_window(double res);

// Area in m² of the convex hull of the horizontal positions, or of their bounding
// rectangle when no hull can be built (too few points, all on one line).
double covered_area_m2(const Points& X);

// `C` camera centres, `f` focal lengths in pixels, `wh` image sizes per camera, `X` the
// sparse points, `zr` the band for the share outside it. Fails (IndexError) without points.
Profile scene_profile(const Points& X, const Points& C, std::span<const double> f,
                      const std::vector<std::array<double, 2>>& wh, double zr,
                      const DsmArgs& dsm);

}  // namespace velmora::zandor
