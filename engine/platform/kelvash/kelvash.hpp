#pragma once
// The closed mesher of the object mode: depth pixels lifted through their views and merged
// in a depth-scaled voxel hash, a 3D Delaunay triangulation of the merged points, an s-t
// graph on its tetrahedra from the rays that saw each point, and the minimum cut's
// boundary as one closed, outward-oriented triangle mesh. Space no ray crossed is inside,
// so parts no map measured (the face an object stands on) are closed too.
#include <Eigen/Core>
#include <opencv2/core.hpp>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "base/callbacks.hpp"
#include "dense/sorvil/view.hpp"

namespace velmora::kelvash {

struct Settings {
  // Merge voxel in working pixels at the pixel's depth (rounded to a power of two).
  double MERGE_PX = 1.0;
  // Depth scatter of a map, in pixel footprints, above which its depths are taken as the
  // median of a window about each pixel before they are lifted (0: never). The window's
  // half-side follows the scatter, from 1 up to SMOOTH_MAX_RADIUS pixels.
  double NOISY_PX = 1.0;
  long long SMOOTH_MAX_RADIUS = 3;
  // Distinct views a merged point needs to be kept (a lone view's stray depth is dropped).
  long long MIN_VIEWS = 2;
  // Rays walked per merged point at most (the views that saw it first).
  long long MAX_RAYS = 6;
  // Tetrahedra a ray walks towards its camera at most (0: all the way); the cell where it
  // stops is tied to the outside, as the camera's own cell is. A point's first ray always
  // goes all the way.
  long long MAX_STEPS = 64;
  // Depth behind a point, in its pixel footprints, whose tetrahedra are voted inside.
  double BEHIND_PX = 2.0;
  // Weight of one ray's vote; of the facet-quality term per facet.
  double RAY_WEIGHT = 1.0;
  double QUALITY_WEIGHT = 1.0;
  // Bytes a merged point costs through triangulation and graph.
  double BYTES_PER_POINT = 1024.0;
  // Memory the build may take in bytes; 0: 60 % of what the machine has free.
  long long MEM_BUDGET = 0;
  // Fewest points a budget must hold, below which the build refuses.
  long long MIN_POINTS = 1000;
  // Worker threads of the ray walk; 0: the processors this process may run on.
  long long WORKERS = 0;
  // Longest edge of the mesh, in merge voxels (the median voxel of the kept points): the
  // faces that close what no map measured span the whole triangulation otherwise, and a
  // face that large has corners behind the cameras that see its centre.
  double MAX_EDGE_VOXELS = 64.0;
  void Check() const;
};

// One depth map with its view: depth along the optical axis (CV_32FC1, the view's h x w),
// 0 or less where there is none. `name` labels it in errors.
struct DepthInput {
  const sorvil::View* view = nullptr;
  cv::Mat depth;
  std::string name;
};

struct Mesh {
  Eigen::Matrix<double, Eigen::Dynamic, 3, Eigen::RowMajor> V;
  Eigen::Matrix<int32_t, Eigen::Dynamic, 3, Eigen::RowMajor> F;
  Eigen::Matrix<uint8_t, Eigen::Dynamic, 3, Eigen::RowMajor> rgb;  // red, green, blue
  Eigen::Matrix<float, Eigen::Dynamic, 3, Eigen::RowMajor> normals;
};

// Stage times and sizes of the last build, for benchmarks.
struct Stats {
  long long pixels = 0, merged = 0, kept = 0, tetrahedra = 0, rays = 0, steps = 0, faces = 0;
  int coarsen = 0;
  long long budget = 0;
  long long smoothed = 0;  // maps taken through the median window
  double scatter = 0;      // the largest map scatter, in pixel footprints
  double t_merge = 0, t_delaunay = 0, t_rays = 0, t_cut = 0, t_extract = 0;
};

// The budget in bytes when the settings give none: 60 % of the machine's free memory
// (cgroup limits honoured), 1.2e9 when unknown.
long long default_budget();

// Splits every edge longer than `max_len` at its midpoint, in both faces that hold it,
// until none is longer: the surface, its closure and its orientation stay as they were.
// A new vertex takes the mean colour of its edge's ends (`rgb` rows as V's). Returns the
// number of vertices added.
long long split_long_edges(std::vector<Eigen::Vector3d>& V, std::vector<std::array<float, 3>>& rgb,
                           std::vector<std::array<uint32_t, 3>>& F, double max_len);

// ValueError "no depth" when no pixel has depth, or naming a map whose shape differs from
// its view's; MemoryError with advice when the budget holds too few points.
Mesh build(const std::vector<DepthInput>& maps, const Settings& s, const Progress& progress,
           Stats* stats = nullptr);

}  // namespace velmora::kelvash
