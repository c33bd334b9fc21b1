#pragma once
// Water and low-texture flattening of the DSM, and the shore levelness test it uses.
#include <opencv2/core.hpp>

#include <optional>
#include <vector>

#include "photo/lumarch/dsm/dsm.hpp"
#include "photo/lumarch/repair/repair.hpp"
#include "photo/lumarch/settings.hpp"

namespace velmora::lumarch {

// Grid cells and heights of the 3D points that fall on a grid.
struct PointCells {
  std::vector<int> pr, pc;
  std::vector<double> pz;
};
// Points by truncation toward zero of their grid position; those outside the grid (or
// with a non-finite coordinate) are left out, the others keep their order.
PointCells point_cells(const Eigen::Ref<const Points>& X, double x0, double y1, double res, int H,
                       int W);

// Shore levelness of region k (label k + 1) within `box` (r0, r1, c0, c1): the 3D points
// of a band 2 m to SHORE_M around it (widened twice to 4 x SHORE_M until it holds
// SHORE_MIN_PTS points), a plane through their lowest 60 %, level when its drop across
// the box is within the residual spread or its tilt is not significant (Wald test).
// The band's point mask when level, nothing otherwise. Points with a non-finite height
// are never shore points.
std::optional<std::vector<uint8_t>> level_shore(const Settings& s, const cv::Mat& lab, int k,
                                                const cv::Vec4i& box, double res,
                                                const PointCells& p);

struct FlattenInput {
  Dsm dsm;                        // Z float32 (may hold NaN), support uint8
  cv::Mat tex;                    // float32, NaN unseen
  std::optional<cv::Mat> bright;  // float32, NaN unseen
  double sd_thr = 3.0;
  double min_m2 = 25.0;
  double dev_m = 0.5;
  std::optional<double> water_v;  // nothing: self-tuned
  std::optional<Points> pts;
};

struct FlattenResult {
  int done = 0;
  double frac = 0.0;
  cv::Mat Z;         // new heights when done > 0
  cv::Mat out_mask;  // uint8 0/1
  // Diagnostics.
  bool tuned = false;             // the water threshold was self-tuned
  double water_v = 0.0;           // the threshold used, when tuned
  std::optional<double> scene_v;  // when tuned
  bool early = false;             // no candidate cell at all
  int n_dry = 0;
  std::optional<cv::Mat> water;  // levels on flattened water, NaN elsewhere
  std::optional<double> last_level;
};

// Finds the low-texture regions, decides water or dry for each, replaces the rough
// ones by a plane (level for water) blended over about a metre, raises low shore cells
// to the water level. Heights that are not finite take no part in any percentile or fit;
// a region or rim without enough finite heights is left alone.
FlattenResult flatten_lowtex(const Settings& s, const Adaptive& a, const FlattenInput& in);

}  // namespace velmora::lumarch
