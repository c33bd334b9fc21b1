#pragma once
// cressin's module constants with their defaults: the one place a default is written.
#include <array>

namespace velmora::cressin {

// Image counts that are tracked, highest first: the order of every map and loop over them.
inline constexpr std::array<int, 3> THRESHOLDS = {3, 2, 1};
// Crop levels of a re-crop after processing, published for callers.
inline constexpr std::array<int, 3> LEVELS = {0, 2, 3};

struct Settings {
  double BLOCK_M = 0.5;       // wanted block side in metres
  long long MAX_GRID = 6000;  // most blocks along either side of a block grid
  double SCALE = 250.0;       // share -> 8-bit value of the coverage file
  double WEAK_MIN = 0.01;     // single-image share that earns the closing warning

  // Throws ValueError for values no operation can work with.
  void Check() const;
};

}  // namespace velmora::cressin
