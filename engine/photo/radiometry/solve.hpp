#pragma once
// The colour balance solver: per-photograph log channel factors, one vignetting law,
// optional tilt planes and gammas, by Huber-reweighted sparse least squares on overlap
// samples; and the hold-out colour difference that judges a solution.
#include <optional>
#include <vector>

#include "photo/radiometry/settings.hpp"

namespace velmora::radiometry {

enum class PlaneMode { Off, On, Auto };

struct SolveOptions {
  std::optional<long long> per_pair;  // nothing: auto_per_pair
  long long seed = 0;
  bool fit_vignette = true;
  long long min_pairs = 1;
  double huber = 0.08;
  PlaneMode fit_plane = PlaneMode::Off;
  bool fit_gamma = true;
};

struct PlaneAuto {
  double off = 0, on = 0;
  bool used = false;
};

struct Solution {
  long long n = 0;
  std::vector<double> gain;  // n × 3, B G R
  double a = 0.0, b = 0.0;
  std::optional<std::vector<double>> plane;  // n × 2
  std::optional<std::vector<double>> gamma;  // n
  long long pairs = 0, used = 0, samples = 0;
  double residual = 0, before = 0, after = 0;
  std::optional<PlaneAuto> plane_auto;
};

// Nothing when fewer than min_pairs pairs deliver samples.
std::optional<Solution> solve(const Items& items, long long n_img, const SolveOptions& opt,
                              const Settings& s);

// What a solution's gains, vignetting, planes and gammas are judged by: rows of
// `gain` (and of `plane`, `gamma` when present) are read for every sampled photograph.
struct Judged {
  std::vector<double> gain;  // rows × 3
  bool vignette = false;     // a or b non-zero
  double a = 0.0, b = 0.0;
  std::optional<std::vector<double>> plane;  // rows × 2
  std::optional<std::vector<double>> gamma;
};
Judged judged(const Solution& r);

// Median log colour difference left by the solution on freshly drawn samples (the
// engine's own generator from `seed`); NaN when nothing is sampled.
double holdout_diff(const Items& items, long long n_img, const Judged& r, long long per_pair,
                    long long seed, const Settings& s);

}  // namespace velmora::radiometry
