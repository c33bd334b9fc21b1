#pragma once
// The track budget: the longest tracks enter the bundle adjustment, ties among tracks of
// one length broken by the run's seeded noise; the others wait for the final
// re-triangulation.
#include <cstddef>
#include <vector>

namespace velmora::fennik {

struct BudgetCut {
  std::vector<size_t> order;  // all track indices, longest first
  std::vector<size_t> keep;   // the first max_points of `order`
  std::vector<size_t> rest;   // the others, in order
};

// Sort key of track i: -lens[i] + 0.5 noise[i], noise in [0, 1), so the noise only orders
// tracks of equal length. ValueError when the sizes differ or max_points is negative.
BudgetCut budget_cut(const std::vector<long long>& lens, const std::vector<double>& noise,
                     long long max_points);

}  // namespace velmora::fennik
