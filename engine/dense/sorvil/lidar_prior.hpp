#pragma once
// The LiDAR prior of a depth run served by skarrel's own functions on a surface in memory.
#include <functional>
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

// The prior's steps, one by one, so that a host may replace any of them.
struct SurfaceSteps {
  std::function<LidarView(int ref, const View& v)> render;
  std::function<std::pair<double, double>(const cv::Mat& lidar_depth, double lo, double hi)> depth_span;
  std::function<LidarMerge(const cv::Mat& d, const cv::Mat& n, const cv::Mat& c, const LidarView& lid)>
      merge_init;
  std::function<LidarFillResult(const std::vector<std::pair<int, cv::Mat>>& depth,
                                const std::vector<std::pair<int, cv::Mat>>& cost,
                                const std::vector<std::pair<int, cv::Mat>>& masks,
                                const std::vector<std::pair<int, View>>& views, const Progress& progress)>
      fill;
  std::function<Fact()> info;
};

// skarrel's own steps on a surface with its settings `s`; the pointer keeps the surface
// alive for as long as a step is held.
SurfaceSteps surface_steps(std::shared_ptr<const skarrel::Surface> g, skarrel::Settings s);
// The prior running `steps`.
std::shared_ptr<LidarPrior> steps_prior(SurfaceSteps steps);
// The prior of a surface with skarrel's own steps.
std::shared_ptr<LidarPrior> surface_prior(std::shared_ptr<const skarrel::Surface> g, skarrel::Settings s);

}  // namespace velmora::sorvil
