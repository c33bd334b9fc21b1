#pragma once
// Which photographs look obliquely, and the ground box each photograph can see.
#include <array>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "photo/lumarch/footprints.hpp"

namespace velmora::lumarch {

// The footprint module's switches as they stand at the call.
struct FootprintSwitches {
  bool true_footprint = true;
  double far_range = 4.0;
  long long edge_samples = 8;
};

struct ObliqueInfo {
  std::vector<bool> oblique;
  std::optional<double> max_gsd;  // nothing with the footprint switch off
};

// Oblique = straight down does not project into the frame. max_gsd = far_range times the
// median ground pixel of the straight-down cameras (all cameras when none is), flying
// heights above the 10th percentile of `heights` and at least 1 m.
ObliqueInfo oblique_info(const scene::Cameras& cams, std::span<const std::array<double, 2>> wh,
                         std::span<const double> heights, const FootprintSwitches& fp);

// The same with the image sizes asked of `wh` only with the footprint switch on.
ObliqueInfo oblique_info(const scene::Cameras& cams,
                         const std::function<std::vector<std::array<double, 2>>()>& wh,
                         std::span<const double> heights, const FootprintSwitches& fp);

// (x0, x1, y0, y1) per camera: the square C +- radius[i]; an oblique camera (footprint
// switch on) takes its padded footprint box between zlo and zhi when it has one.
// `wh` is asked for only with the switch on.
std::vector<std::array<double, 4>> view_boxes(
    const scene::Cameras& cams, std::span<const double> radius,
    const std::function<std::vector<std::array<double, 2>>()>& wh, std::span<const double> heights,
    double zlo, double zhi, const FootprintSwitches& fp);

}  // namespace velmora::lumarch
