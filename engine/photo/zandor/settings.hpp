#pragma once
// The scene profile's module constants: the ranges the processing defaults were tuned on,
// and the half-band of the automatic height search around the coarse surface.
#include <array>

namespace velmora::zandor {

struct Settings {
  // Low and high bounds of the tuned photo sets (the host reads all three; the notes read
  // the resolution range only).
  std::array<double, 2> TUNED_GSD_CM = {2.5, 9.0};
  std::array<double, 2> TUNED_AGL_M = {90.0, 400.0};
  std::array<double, 2> TUNED_RELIEF_M = {8.0, 125.0};
  double ZR_M = 8.0;  // metres around the coarse surface

  void Check() const {}
};

}  // namespace velmora::zandor
