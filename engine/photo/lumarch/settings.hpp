#pragma once
// The orthophoto module's constants: rendering, the dense height sweep, the record
// loader, the DSM extension and the surface repair, with their defaults written once.
#include <string>

namespace velmora::lumarch {

struct Settings {
  // Orthophoto rendering, seams and occlusion.
  double TAU = 0.03;
  double NEG = -1e9;
  long long TILE = 1024;
  double TILE_CK_S = 60.0;  // seconds between tile checkpoints
  long long TILE_WORKERS = 1;  // from the environment and the processor count
  double DSM_RES = 0.5;
  double SUPPORT_M = 15.0;
  double OUTLIER_M = 3.0;
  long long WORKERS = 2;  // from the processor count
  double SEAM_FEATHER_M = 0.8;
  bool COLOR_BALANCE = true;
  bool MULTIBAND = true;
  long long MB_LEVELS = 4;
  long long MB_PAD = 48;
  double SEAM_TAU = 0.25;
  double SEAM_HCOST = 60.0;
  double SEAM_H0 = 1.0;
  double SEAM_H1 = 3.0;
  double SEAM_GROUND_M = 60.0;
  double SEAM_HIGH_FULL = 0.3;
  double SEAM_HIGH_OFF = 0.6;
  bool OCCLUDE = true;
  double OCC_TOL = 0.75;
  double OCC_PEN = 4.0;

  // Dense height sweep.
  double DENSE_ZR = 8.0;
  double DENSE_DZ = 0.5;
  std::string DSM_C2F = "0";
  double C2F_AUTO = 0.01;
  double C2F_RES = 2.0;
  double C2F_ZR = 24.0;
  double C2F_DZ = 1.5;
  long long DENSE_WIN = 7;
  bool USE_GPU = true;
  bool FAST_SAMPLE = true;
  bool SGM = true;
  std::string COST_MODE = "mad";
  bool SGM8 = false;
  long long SGM_WIN = 3;
  double SGM_P1 = 0.1;
  double SGM_P2 = 0.6;
  long long DENSE_TILE = 128;
  long long DENSE_HALO = 8;
  bool EDGE_FILTER = true;
  double BIL_SPACE_M = 1.0;
  double BIL_SIGMA_Z = 1.0;
  double CONF_COST = 0.8;
  double CONF_RATIO = 0.85;
  double AMB_RATIO = 0.0;
  std::string DSM_FILL = "gauss";
  double FILL_MAX_M = 15.0;

  // Record and loader.
  long long MIN_CAM_OBS = 30;

  // DSM extension.
  bool FILL_DSM = true;
  double FILL_MAX_NADIR = 60.0;
  double FILL_MAX_CELLS = 6e7;
  double FILL_DEM_DECAY_M = 150.0;
  double FILL_DEM_MAX_TILT = 0.1;
  double FILL_DEM_MIN_COVER = 0.9;

  // Surface repair.
  double DSM_POOR_M = 1.0;
  double POOR_MED_M = 10.0;
  double POOR_SIG_M = 2.0;
  bool FLAT_LOWTEX = true;
  double LOWTEX_SD = 3.0;
  double LOWTEX_MIN_M2 = 25.0;
  double LOWTEX_DEV_M = 0.5;
  bool FLAT_DRY = false;
  double WATER_BELOW_M = 0.5;
  double SHORE_M = 12.0;
  double WATER_V = 110.0;
  double PIT_M = 1.5;
  double LOWTEX_SNR = 6.8;
  long long SHORE_MIN_PTS = 30;
  double CHI2_2_95 = 5.991;

  // ValueError for values the DSM steps cannot work with: a cell size that is not
  // positive, a NaN cell limit, a ray angle outside (0, 90) degrees, a fade distance
  // that is not positive.
  void Check() const;
};

// Tile-render threads: `env` when not 0, else min(4, max(1, p / 2)) with p the processor
// count (2 when unknown, given as 0).
long long tile_workers(long long env, unsigned processors);
// Dense-sweep threads: max(2, min(6, p / 2)), p the processor count (4 when unknown).
long long dense_workers(unsigned processors);

}  // namespace velmora::lumarch
