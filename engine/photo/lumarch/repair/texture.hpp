#pragma once
// Texture and brightness of the DSM cells, each from the photograph that sees it most
// nearly straight down.
#include <opencv2/core.hpp>

#include <array>
#include <functional>
#include <string>
#include <vector>

#include "photo/lumarch/dsm/dsm.hpp"
#include "photo/lumarch/footprints.hpp"

namespace velmora::lumarch {

// Ground radius each camera covers looking straight down from its height above zmin.
std::vector<double> texture_radii(const scene::Cameras& cs,
                                  const std::vector<std::array<double, 2>>& wh, double zmin);
// Decoding reduction 1, 2, 4 or 8: the largest whose reduced pixel stays within a cell.
int texture_reduction(double gsd, double res);

struct TextureMap {
  cv::Mat tex, bright;  // float32, NaN where no photograph qualifies
};
// Per photograph (in order; unreadable ones skipped): Gaussian local standard deviation
// of the grey image and the largest channel, sampled at the projection of the cells of
// its view box that lie inside the central 94 % of the frame and more than 1 m in front;
// a cell keeps the photograph with the smallest view tangent, the earliest on ties.
TextureMap texture_map(const scene::Cameras& cs, const std::vector<std::string>& paths,
                       const std::vector<std::array<double, 2>>& wh, double zmin, const Dsm& d,
                       const std::vector<std::array<double, 4>>& vbox);

// The smallest and largest height of the grid that is a number (NaN when none is).
std::pair<double, double> finite_range(const cv::Mat& Z);

// The view boxes of the cameras for ground radii over heights zlo..zhi, (n, 4) rows.
using ViewBoxes = std::function<std::vector<std::array<double, 4>>(
    const std::vector<double>& radius, double zlo, double zhi)>;

// The texture and brightness maps of a reconstruction over its surface: each camera's
// ground radius from its height above the 1st percentile of the point heights `point_z`,
// its view box of that radius over the surface's height range (from `boxes`), then
// texture_map. ValueError unless every camera has a view box and an image size.
TextureMap record_texture_map(const scene::Cameras& cs, const std::vector<std::string>& paths,
                              const std::vector<std::array<double, 2>>& wh,
                              const std::vector<double>& point_z, const Dsm& d,
                              const ViewBoxes& boxes);

}  // namespace velmora::lumarch
