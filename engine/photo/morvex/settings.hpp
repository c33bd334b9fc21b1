#pragma once
// Constants of base-map alignment: where tiles come from, how many a zoom level may need,
// the working grid, the matching sizes and the acceptance limits.
#include <string>

namespace velmora::morvex {

struct Settings {
  std::string DEFAULT_URL =
      "https://services.arcgisonline.com/ArcGIS/rest/services/World_Imagery/MapServer/tile/{z}/{y}/"
      "{x}";
  std::string DEFAULT_ID = "align-esri-wi";
  long long MAX_TILES = 360;       // most tiles of one zoom level (inclusive)
  long long MAX_WORK_SIDE = 5000;  // most working pixels along the longer side
  long long TPL = 28;              // template half side at 0.5 m working pixels
  double SEARCH_M = 90.0;          // search radius in metres
  long long MIN_INLIERS = 25;      // fewest pairs and fewest consistent pairs
  double MAX_RMS_M = 3.0;          // largest accepted residual RMS in metres

  void Check() const;
};

}  // namespace velmora::morvex
