/*
 * Chooses which photographs to match with each other, as index pairs with the smaller index first.
 * candidate_pairs takes the nearest cameras in plan within a reach, then merges in what
 * oblique_pairs finds from footprint overlap. Sets collect the pairs, so one found from both ends
 * is kept once.
 */
#include "photo/fennik/pairs.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>

namespace velmora::fennik {

std::set<Pair> oblique_pairs(const std::vector<scene::Camera>& cams, int neighbors,
                             FootprintOracle* fp) {
  std::set<Pair> out;
  if (!fp || !fp->enabled()) return out;
  const size_t n = cams.size();
  std::vector<size_t> oblique;
  for (size_t i = 0; i < n; ++i)
    if (!fp->sees_nadir(i)) oblique.push_back(i);
  if (oblique.empty()) return out;
  // Must precede the footprint queries below, and is left until an oblique photograph is known to
  // exist.
  fp->build_footprints();
  // A negative count cast straight to size_t would become a huge limit.
  const size_t take = (size_t)std::max(neighbors, 0);
  for (size_t i : oblique) {
    if (!fp->has_footprint(i)) continue;
    std::vector<std::pair<double, size_t>> kept;
    for (size_t j = 0; j < n; ++j) {
      if (j == i || !fp->has_footprint(j)) continue;
      const double inter = fp->intersection_area(i, j);
      if (inter > 0.0) {
        // Share of the smaller footprint: an overlap of 300 between areas 1000 and 400 scores
        // 0.75. The floor avoids dividing by zero.
        const double score = inter / std::max(std::min(fp->area(i), fp->area(j)), 1e-9);
        kept.emplace_back(score, j);
      }
    }
    // Largest share first; equal shares: higher index first.
    std::sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) {
      if (a.first != b.first) return a.first > b.first;
      return a.second > b.second;
    });
    for (size_t k = 0; k < kept.size() && k < take; ++k) {
      const int a = (int)std::min(i, kept[k].second), b = (int)std::max(i, kept[k].second);
      out.insert({a, b});
    }
  }
  return out;
}

std::vector<Pair> candidate_pairs(const std::vector<scene::Camera>& cams, int neighbors,
                                  FootprintOracle* fp) {
  const size_t n = cams.size();
  std::set<Pair> all;
  const size_t take = (size_t)std::max(neighbors, 0);
  std::vector<double> d(n);
  std::vector<size_t> order;
  for (size_t i = 0; i < n; ++i) {
    const scene::Camera& c = cams[i];
    for (size_t j = 0; j < n; ++j)
      d[j] = std::hypot(cams[j].C.x() - c.C.x(), cams[j].C.y() - c.C.y());
    // Ground size of a pixel over z = 0: height 100 and focal length 4000 px give 0.025. A 6000 px
    // long side then reaches 0.9 * 6000 * 0.025 = 135.
    const double gsd = c.C.z() / c.K(0, 0);
    const double reach = 0.9 * (double)std::max(c.width, c.height) * gsd;
    order.clear();
    for (size_t j = 0; j < n; ++j)
      if (j != i) order.push_back(j);
    // Stable: equal distances keep index order.
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return d[a] < d[b]; });
    for (size_t k = 0; k < order.size() && k < take; ++k) {
      const size_t j = order[k];
      // The reach is camera i's own, so a higher camera can add a pair its lower neighbour would
      // refuse. The limit counts picks per camera; picks by others can take a camera beyond it.
      if (d[j] < reach) all.insert({(int)std::min(i, j), (int)std::max(i, j)});
    }
  }
  // With no neighbours allowed oblique_pairs would add nothing, yet could still build the
  // footprints.
  if (take > 0) {
    std::set<Pair> ob = oblique_pairs(cams, neighbors, fp);
    all.insert(ob.begin(), ob.end());
  }
  return std::vector<Pair>(all.begin(), all.end());
}

}  // namespace velmora::fennik
