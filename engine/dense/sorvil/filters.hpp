#pragma once
// What happens to a run's depth maps once the PatchMatch engine has written them: the
// two-way check and the geometric filter, voxel fusion, hole filling, the occluder depth,
// the water plane, and the sizing of a run. Every function works on whole images in the
// caller's thread and returns new images; the inputs are only read.
//
// Maps are handed in as a list in the caller's order; sources name positions in that
// list (-1: the source has no depth map). Depth images are CV_32F (h, w), 0 = no depth.
#include <opencv2/core.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "dense/sorvil/view.hpp"

namespace velmora::sorvil {

struct DepthEntry {
  cv::Mat depth;  // CV_32F (h, w)
  cv::Mat cost;   // CV_32F (h, w), or empty where it is not read
};

// Two-way check: the removal mask (CV_8U, 1 = remove) of every map, judged against the
// maps as given. `srcs[r]` lists positions in `maps` (-1 skipped).
std::vector<cv::Mat> lr_check_bad(const std::vector<DepthEntry>& maps,
                                  const std::vector<const View*>& views,
                                  const std::vector<std::vector<int>>& srcs, double reproj_tol);

struct GeoFilter {
  std::optional<double> max_cost;  // none: the cost limit comes from each map's costs
  double depth_tol = 0.02;
  double reproj_px = 1.5;
  long long min_consistent = 2;
};
// Keep masks (CV_8U, 0/1). `tex[r]`: the reference's texture mask (CV_8U) or empty.
std::vector<cv::Mat> geometric_filter(const std::vector<DepthEntry>& maps,
                                      const std::vector<const View*>& views,
                                      const std::vector<cv::Mat>& tex,
                                      const std::vector<std::vector<int>>& srcs,
                                      const GeoFilter& p);
// The cost limit of one map when none is given: the linear 90th percentile of the finite
// costs where the depth is positive, clipped to 0.35 ... 0.8; 0.35 without such costs.
double cost_limit(const cv::Mat& depth, const cv::Mat& cost);

// Occluder depth of one map: the depth where kept or where it is positive with a cost
// below max_cost. ValueError unless the three share one shape.
cv::Mat occluder_depth(const cv::Mat& depth, const cv::Mat& cost, const cv::Mat& mask,
                       double max_cost);

// ---------------------------------------------------------------- fusion
struct FuseInput {
  cv::Mat depth;  // CV_32F
  cv::Mat mask;   // CV_8U
  cv::Mat bgr;    // CV_8UC3
  const View* view = nullptr;
};
// ValueError "view {name}: ..." unless the mask, the depth and the 3-channel colour image
// share one size.
void check_fuse_input(const FuseInput& f, const std::string& name);
struct FusedCloud {
  std::vector<double> xyz;     // n x 3
  std::vector<std::uint8_t> rgb;  // n x 3, red green blue
  std::vector<std::int32_t> count;
  long long dropped = 0;  // points with a non-finite position or a voxel beyond the key range
};
// ValueError for a voxel that is not a positive number or a batch below 1.
FusedCloud fuse(const std::vector<FuseInput>& images, double voxel, long long batch);

// ---------------------------------------------------------------- hole filling
struct HoleParams {
  std::vector<double> sigmas = {1.5, 5.0, 15.0};
  double min_support = 0.02;
  double far_power = 4.0;
  long long bins = 10;
  double sigma_r = 24.0;
};
struct HoleResult {
  bool processed = false;  // false: no trusted sample on the half grid
  cv::Mat full;            // CV_32F (h, w)
  cv::Mat newm;            // CV_8U (h, w)
};
// `guide`: CV_32F (h / 2, w / 2) grey 0 ... 255, or empty for the constant 128. ValueError
// for a mask of another shape than the depth.
HoleResult fill_holes(const cv::Mat& depth, const cv::Mat& valid, const cv::Mat& guide,
                      const HoleParams& p);
// Whether the mask holds any trusted sample on the half grid (even rows and columns).
bool any_on_half_grid(const cv::Mat& valid);
// Whether fill_holes has work on a map (a trusted sample on the half grid); ValueError for a
// mask of another shape than the depth.
bool holes_to_fill(const cv::Mat& depth, const cv::Mat& valid);

// ---------------------------------------------------------------- water
struct WaterGrid {
  double x0 = 0, y1 = 0, res = 1;
  cv::Mat L;  // CV_32F (H, W), NaN off the water
};
// The level of the cell holding each point (NaN outside the grid and on dry cells).
void level_at(const WaterGrid& g, const double* X, const double* Y, float* out, size_t n);
// The ascending distinct finite levels.
std::vector<float> water_levels(const cv::Mat& L);
struct WaterResult {
  bool changed = false;
  cv::Mat depth;  // CV_32F
  cv::Mat cost;   // CV_32F, 0 where the water depth was put
  cv::Mat mask;   // CV_8U
  long long n = 0;
};
// `mask_of` gives the reference's mask the first time it is needed (a reference whose
// rays meet no water never asks).
WaterResult water_surface(const cv::Mat& depth, const cv::Mat& cost, const View& v,
                          const WaterGrid& g, const std::vector<float>& levels,
                          const std::function<cv::Mat()>& mask_of, double under_m);
// New heights and support of a DSM with the water level in every cell whose centre is wet;
// ValueError for a support of another shape than Z.
void water_dsm(double x0, double y1, double res, const cv::Mat& Z, const cv::Mat& support,
               const WaterGrid& g, cv::Mat& Zout, cv::Mat& Sout);

// ---------------------------------------------------------------- sizing
struct DenseEstimate {
  double seconds = 0, ram_gb = 0, disk_mb = 0;
};
DenseEstimate estimate_dense(double n_images, double width_px, double height_px, double n_gpu);
bool memory_ok(double n_images, double width_px, double height_px, double free_gb);

// ---------------------------------------------------------------- views
// A view's camera reduced by a whole factor: sizes floor-divided (as Python's //), focal
// lengths divided, the principal point moved about the pixel centres as the bilinear
// reduction of the grey samples them.
struct ReducedCamera {
  long long w = 0, h = 0;
  double fx = 0, fy = 0, cx = 0, cy = 0;
};
class ViewReduction {
 public:
  // ValueError for a factor of 0.
  explicit ViewReduction(long long factor);
  long long size(long long n) const;
  ReducedCamera camera(long long w, long long h, double fx, double fy, double cx, double cy) const;

 private:
  long long f_;
};

// The grey reduced by `factor` (bilinear, int16 kept) and a texture mask by nearest.
cv::Mat reduce_gray(const cv::Mat& gray, int w, int h);
cv::Mat reduce_mask(const cv::Mat& mask01, int w, int h);
// A working view reduced for the coarse pass: its camera, grey and texture mask (empty
// without `tex01`). ValueError for a released view (`gray` none).
struct ReducedView {
  ReducedCamera cam;
  cv::Mat gray, tex_mask;
};
ReducedView reduce_view(const ViewReduction& red, long long w, long long h, double fx, double fy,
                        double cx, double cy, const cv::Mat* gray, const cv::Mat* tex01);
// The half-size guide of a grey: area reduction first, then 40 g / scale + 128 in single
// precision, clipped and truncated to 8 bits.
cv::Mat guide_of(const cv::Mat& gray, int w, int h, double scale);

}  // namespace velmora::sorvil
