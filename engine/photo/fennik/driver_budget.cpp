#include "photo/fennik/driver_budget.hpp"

#include <algorithm>
#include <numeric>

#include "base/errors.hpp"

namespace velmora::fennik {

BudgetCut budget_cut(const std::vector<long long>& lens, const std::vector<double>& noise,
                     long long max_points) {
  if (lens.size() != noise.size()) throw ValueError("one noise value per track is needed");
  if (max_points < 0) throw ValueError("max_points must not be negative");
  const size_t n = lens.size();
  std::vector<double> key(n);
  for (size_t i = 0; i < n; ++i) key[i] = -(double)lens[i] + 0.5 * noise[i];
  BudgetCut out;
  out.order.resize(n);
  std::iota(out.order.begin(), out.order.end(), size_t{0});
  // Equal keys practically never occur with continuous noise; a stable sort keeps them
  // in track order, the same on every platform.
  std::stable_sort(out.order.begin(), out.order.end(),
                   [&](size_t a, size_t b) { return key[a] < key[b]; });
  const size_t cut = std::min(n, (size_t)max_points);
  out.keep.assign(out.order.begin(), out.order.begin() + (std::ptrdiff_t)cut);
  out.rest.assign(out.order.begin() + (std::ptrdiff_t)cut, out.order.end());
  return out;
}

}  // namespace velmora::fennik
