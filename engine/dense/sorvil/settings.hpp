#pragma once
// sorvil's module constants with their defaults: the one place a default is written.
// VELMORA_TEX_THRESHOLD is applied by the binding at import.
#include <string>
#include <vector>

namespace velmora::sorvil {

struct Settings {
  // Fixed-point factor of the stored grey images; the kernels divide by the same 512.
  double SCALE = 512.0;
  long long WIN = 5;
  // Working views get a texture mask (|difference of Gaussians| above this) when > 0.
  double TEX_THRESHOLD = 0.0;
  bool PYRAMID_INIT = true;
  // The OpenCL source every engine builds.
  std::string KERNEL;
  // Source images per reference that a windowed engine budgets device memory for.
  long long MAX_SRC = 6;
  std::vector<double> GOOD_DEG = {8.0, 18.0};
  double AZ_SEP_DEG = 60.0;
  double FILL_WEIGHT = 0.5;
  double WATER_UNDER_M = 0.5;
  long long CACHE_VER = 1;

  Settings();
  // ValueError for a scale that is not a positive number or a negative source count.
  void Check() const;
};

// The environment's request for windowed engines: exactly "1" in VELMORA_SORVIL_WINDOWED,
// read at each call.
bool env_windowed();

}  // namespace velmora::sorvil
