#pragma once
// Repair and judgement of the finished surface: height above the local ground and the
// seam statistics over it, the DSM's agreement with the 3D points and its smoothed
// stand-in.
#include <opencv2/core.hpp>

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/adaptive/adaptive.hpp"

#include "photo/lumarch/dsm/dsm.hpp"
#include "photo/lumarch/settings.hpp"

namespace velmora::lumarch {

// Ground window (cells) of a ground width in metres: max(3, round(ground_m / cell) | 1).
int ground_window(double ground_m, double cell);

// Height above the ground (float32, >= 0, 0 outside `valid`): the ground is a grey
// opening of the heights over the ground window with the cells outside `valid` raised
// out of reach, the cell's own height where no valid cell reached it, then a box mean.
// `Z` float32, `valid` uint8 of its shape.
cv::Mat height_above_ground(const cv::Mat& Z, const cv::Mat& valid, double cell, double ground_m);

struct SeamHeight {
  double seam_over_high = 0.0;  // share of valid seam cells on high objects
  double high_frac = 0.0;       // share of valid cells on high objects
};
// `lab` int32 photograph labels (-1 none), `hag` float32, `valid` uint8; a seam is the
// pair of cells on both sides of a change between two photographs (4-neighbourhood).
SeamHeight seam_height_stats(const cv::Mat& lab, const cv::Mat& hag, const cv::Mat& valid,
                             double h);

// Median |DSM - point height| over the points on supported cells with a finite sampled
// height; 0.0 with fewer than 50 such points.
double dsm_quality(const Dsm& d, const Eigen::Ref<const Points>& X);

// Windows of the smoothed surface.
struct SmoothPlan {
  int k = 3;           // median window in cells of the input grid
  int f = 1;           // reduction of the grid the median runs on
  int side = 3;        // median side on that grid
  double sigma = 0.5;  // Gaussian sigma in input cells
};
SmoothPlan smooth_plan(double med_m, double sig_m, double res);
// Wide median (on a grid reduced by f, enlarged back) then a Gaussian: float32 heights
// of Z's shape; Z is not written.
cv::Mat smooth_surface(const cv::Mat& Z, double res, double med_m, double sig_m);

// The switches of the adaptive thresholds, as that module holds them at the call.
struct Adaptive {
  bool on = true;       // ADAPTIVE
  bool lowtex = false;  // ADAPTIVE_LOWTEX
  adaptive::Settings noise;
};

// Texture threshold: LOWTEX_SNR x noise when both switches are on and the noise is a
// positive finite value, else LOWTEX_SD.
double lowtex_sd(const Settings& s, const Adaptive& a, std::optional<double> noise);
// Water brightness threshold: Otsu's split of the regions' mean brightness weighted by
// area, capped by the scene brightness (the scene brightness itself without a split);
// WATER_V when adaptive is off or the scene brightness is unknown.
double water_threshold(const Settings& s, const Adaptive& a, std::optional<double> scene_v,
                       std::span<const double> region_v, std::span<const double> region_area);
// The same with the `n` candidate regions read (as brightness and area) only when the
// split follows them.
using RegionValues = std::function<std::pair<std::vector<double>, std::vector<double>>()>;
double water_threshold(const Settings& s, const Adaptive& a, std::optional<double> scene_v,
                       size_t n, const RegionValues& regions);
// The photo set's noise, measured only when the noise-based texture threshold is on.
std::optional<double> fennik_noise(const Adaptive& a, const std::vector<std::string>& paths);
// The same with the photographs' paths asked for only then.
std::optional<double> fennik_noise(const Adaptive& a,
                                   const std::function<std::vector<std::string>()>& paths);

// Pit removal: cells more than pit_m below the ~5 m median (taken on a grid of ~0.5 m
// cells), within near_m of `near` when given, grouped 4-connected; components of at most
// max_m2 and their one-cell ring take the median where supported. A median that is not
// finite is never written. `count` is the number of pits removed; Z holds the new
// heights when any pit cell was found (`found`).
struct PitResult {
  bool found = false;
  cv::Mat Z;
  long long count = 0;
};
struct PitPlan {
  int f = 1, k = 3, reach = 1;
};
PitPlan pit_plan(double res, double near_m);
PitResult remove_pits(const Dsm& d, double pit_m, double max_m2, const cv::Mat* near,
                      double near_m);

}  // namespace velmora::lumarch
