#pragma once
// The alignment estimate: the orthophoto's corners matched against the base map on a
// coarse working grid, a similarity fitted with RANSAC and accepted by fixed tests.
#include <optional>
#include <string>
#include <vector>

#include "base/callbacks.hpp"
#include "base/raster.hpp"
#include "photo/morvex/basemap.hpp"

namespace velmora::morvex {

struct Result {
  bool ok = false;
  std::optional<long long> matches, inliers;
  std::optional<double> rms_m, scale, rot_deg, spread, cover;
  std::optional<long long> zoom;
  std::optional<std::string> reason;
  std::optional<raster::Affine> A;
  std::optional<std::pair<double, double>> shift_center;
  std::optional<bool> applied;
  // Seconds spent per phase and the number of templates correlated (not a result key).
  std::vector<std::pair<std::string, double>> timing;
  // Keys in the order the outcome made them.
  std::vector<std::string> keys;
  void key(const std::string& k) { keys.push_back(k); }
};

// Working grid of a frame: metres per pixel, columns, rows, template half side, search radius.
struct WorkGrid {
  double res = 0.5;
  int W = 0, H = 0, P = 0, SR = 0, excl = 0;
};
WorkGrid work_grid(double w_m, double h_m, const Settings& s);

Result estimate(const std::string& ortho_path, const TileFetcher& fetch, const Progress& progress,
                const Settings& s);

// Fit and acceptance on given point pairs (map metres), as the estimate does after matching.
Result fit_pairs(const std::vector<std::pair<double, double>>& src,
                 const std::vector<std::pair<double, double>>& dst, const Bounds& b, int zoom,
                 double cover, const Settings& s);

}  // namespace velmora::morvex
