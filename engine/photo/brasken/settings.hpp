#pragma once
// brasken's module constants with their defaults: the one place a default is written.
#include <string>
#include <vector>

namespace velmora::brasken {

struct Settings {
  double FEATHER_SHARPNESS = 150.0;
  double EDGE_RAMP = 0.04;
  double EDGE_TRIM = 0.035;
  std::vector<std::string> DEV_STAGES = {"Đọc GPS", "Tìm điểm đặc trưng", "Khớp và hiệu chỉnh",
                                         "Ghép ảnh", "Hoàn tất"};
  bool COLOR_BALANCE = true;
  double NEG = -1e9;
  long long TILE = 1024;
  long long TILE_WORKERS = 1;
  bool MULTIBAND = true;
  long long MB_LEVELS = 4;
  long long MB_PAD = 48;
  long long WEIGHT_DOWN = 4;
  long long MAX_SIDE_OUT = 30000;
  long long FEATURE_SIDE = 1600;
  long long NEIGHBORS = 8;
  double RANSAC_TOL_M = 2.0;
  double MAX_REL_ROT_DEG = 4.0;
  double OPP_ROT_DEG = 20.0;
  double OPP_ROT_TOL = 2.0;
  double MAX_REL_SCALE = 0.04;
  long long PTS_PER_PAIR = 50;
  double POS_SIGMA_DEFAULT = 6.0;
  double YAW_SIGMA_DEG = 1.5;
  double SCALE_SIGMA = 0.05;
  double WEAK_POS_SIGMA = 50.0;
  long long SEAM_IMG_PX = 256;
  long long SEAM_MAX_GRID = 4000;
  long long SEAM_BUDGET_BYTES = 419430400;
  double SEAM_FEATHER_M = 0.8;
};

// Tile-render threads when VELMORA_TILE_WORKERS is 0 or unset: half the processors,
// 1 to 4. `cpu_count` 0 means unknown.
long long default_tile_workers(long long cpu_count);

}  // namespace velmora::brasken
