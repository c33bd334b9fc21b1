#pragma once
// The object bundle adjustment: the poses of every registered photograph but the anchor,
// optionally one shared focal length and two shared radial terms, and every track point
// that has one, by damped Gauss-Newton with the points eliminated, under four cycles of
// Huber reweighting.
#include <Eigen/Core>

#include <cstdint>
#include <vector>

#include "base/callbacks.hpp"
#include "dense/tolvane/geometry.hpp"

namespace velmora::tolvane {

struct BundleInput {
  std::vector<Mat3>* R = nullptr;  // world to camera, one per photograph; free ones rewritten
  std::vector<Vec3>* t = nullptr;
  std::vector<int> reg;            // registered photographs, in order
  int anchor = 0;
  double f = 0.0;
  Eigen::Vector2d k = Eigen::Vector2d::Zero();
  const std::vector<Track>* tracks = nullptr;
  Points3* X = nullptr;            // rows of adjusted tracks rewritten
  const std::vector<std::uint8_t>* has = nullptr;
  // Detected key points of each photograph (absent: no rows); observations as detected.
  const std::vector<Points2d>* keys = nullptr;
  // Principal point of each photograph (the pixel frame of its own stored size).
  std::vector<double> cx, cy;
  bool est_f = false, est_k = false;
  double loss_scale = 2.0;
  int max_nfev = 30;
  Progress progress;
};

struct BundleResult {
  double f = 0.0;
  Eigen::Vector2d k = Eigen::Vector2d::Zero();
  std::vector<double> err;          // per observation row, unweighted pixels
  std::vector<std::int64_t> oc, ot; // image and track of each row
};

// Residuals at or behind a camera and non-finite ones are 1000. Without any observation
// row nothing is solved or reported: the given f, k and empty errors come back. Errors
// leave R, t and X as they were.
BundleResult bundle(const BundleInput& in);

// The solver limits of the four cycles for max_nfev: max_nfev, then max(max_nfev // 3, 6)
// three times.
std::vector<int> cycle_limits(int max_nfev);

// The "  BA: " line of one adjustment.
std::string bundle_line(size_t n_reg, size_t nobs, size_t npt, const std::vector<double>& err,
                        bool est_f, double f, bool est_k, const Eigen::Vector2d& k);

}  // namespace velmora::tolvane
