#pragma once
// The dense cloud: the depth set's kept pixels (after the flat water surfaces) fused into
// one coloured cloud, optionally completed by hole-filled pixels far from every trusted
// point, written as LAS in world coordinates; and the depth and weight grids a mesher of
// the cloud reads.
#include <opencv2/core.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/host.hpp"
#include "dense/sorvil/depth_run.hpp"
#include "dense/sorvil/filters.hpp"
#include "dense/sorvil/settings.hpp"

namespace velmora::sorvil {

// What the cloud reads of a depth set.
struct CloudDepth {
  std::vector<std::pair<int, View>> views;  // cameras, colour images and guides
  std::vector<int> refs;
  std::vector<std::pair<int, DepthMapsEntry>> maps;  // cost as half bits
  std::vector<std::pair<int, cv::Mat>> masks;        // CV_8U
  std::vector<std::pair<int, cv::Mat>> lidar;        // CV_8U; empty: none
  Fact devices = Fact::array();
  double res_m = 0, seconds = 0, zg = 0;
};

// A computed depth set as the cloud reads it.
CloudDepth cloud_depth_of(const DepthResult& r);

struct CloudServices {
  // Whether an OpenCL device exists (checked before anything else).
  std::function<bool()> have_device;
  // The depth set: computed (`computed` true) or the one handed in.
  std::function<CloudDepth(bool& computed)> depth;
  std::function<void(const std::vector<double>& P, const std::vector<std::uint8_t>& rgb,
                     long long epsg, const std::string& path)>
      write_las;
};
// The engine's own steps: ombrel's LAS writer (the device check and the depth set are the
// caller's).
CloudServices engine_cloud_services();

struct CloudRequest {
  double origin_e = 0, origin_n = 0;
  long long epsg = 0;
  std::string out_las;
  double voxel = 0.4;
  Fact voxel_fact;  // the argument as given, for the statistics
  bool fill_gaps = false;
  std::optional<WaterGrid> water;
};

struct CloudResult {
  Fact info = Fact::object();  // the statistics so far
  double t0 = 0;               // the start, moved back by a given set's seconds
  CloudDepth depth;            // maps and masks after the water step
  bool water_changed = false;
  std::vector<double> xyz;        // n x 3, local
  std::vector<std::uint8_t> rgb;  // n x 3
  // The gap fill's maps and new pixels (empty without it).
  std::vector<std::pair<int, cv::Mat>> fill_depth, fill_new;
};

// The cloud and its LAS file.
CloudResult dense_cloud(const CloudRequest& req, const CloudServices& sv, const Settings& s,
                        const Host& host);

// The meshing depth grids: the kept depth (or, with a gap fill, the filled depth where kept
// or filled), 0 elsewhere; and the weight grids (1 for trusted, FILL_WEIGHT otherwise, at
// most FILL_WEIGHT where the LiDAR prior filled), none without a fill or LiDAR grids.
void mesh_grids(const CloudResult& c, double fill_weight,
                std::vector<std::pair<int, cv::Mat>>& dmaps,
                std::optional<std::vector<std::pair<int, cv::Mat>>>& wmaps);

double wall_seconds();

}  // namespace velmora::sorvil
