#pragma once
// The LiDAR prior of a depth run served by skarrel's own functions on a surface in memory.
#include <memory>
#include <utility>
#include <vector>

#include "dense/sorvil/depth_run.hpp"
#include "platform/skarrel/skarrel.hpp"

namespace velmora::sorvil {

// skarrel's fill inputs of a run's maps, each with the mask and the view of its reference
// (the maps' order); KeyError naming the reference when either is missing. The inputs
// point into `views`.
std::vector<skarrel::FillInput> fill_inputs(const std::vector<std::pair<int, cv::Mat>>& depth,
                                            const std::vector<std::pair<int, cv::Mat>>& masks,
                                            const std::vector<std::pair<int, View>>& views);

// The prior of a surface with skarrel's settings `s`; the pointer keeps the surface alive
// for as long as the run holds the prior.
std::shared_ptr<LidarPrior> surface_prior(std::shared_ptr<const skarrel::Surface> g, skarrel::Settings s);

}  // namespace velmora::sorvil
