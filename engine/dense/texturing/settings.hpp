#pragma once
// texturing's module constants with their defaults: the one place a default is written.
namespace velmora::texturing {

struct Settings {
  // Candidate photographs kept per face by the scoring and read by the label smoothing.
  long long K_TOP = 4;
  double LABEL_LAM = 0.12;
  long long LABEL_ITERS = 12;
  // Bounds of the atlas pixel budget taken from free memory.
  double ATLAS_MIN_PX = 256000000.0;
  double ATLAS_MAX_PX = 1024000000.0;
  // Total pixels of the viewer package's pages.
  double VIEW_MAX_PX = 256000000.0;

  // ValueError for a candidate count below 1.
  void Check() const;
};

}  // namespace velmora::texturing
