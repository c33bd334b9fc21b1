#pragma once
// Candidate photograph pairs: nearest cameras within a reach from the flight height, and
// for oblique photographs the ones whose ground footprints overlap theirs the most.
#include <set>
#include <vector>

#include "photo/fennik/types.hpp"

namespace velmora::fennik {

// candidate_pairs' default count of nearest neighbours.
inline constexpr int kNeighbors = 10;

// The footprint geometry that the oblique pairing needs, supplied by the caller.
class FootprintOracle {
 public:
  virtual ~FootprintOracle() = default;
  // The true-footprint switch; off means no oblique pairs.
  virtual bool enabled() = 0;
  virtual bool sees_nadir(size_t cam) = 0;
  // Computes the footprints of all cameras on the take-off plane (z = 0).
  virtual void build_footprints() = 0;
  virtual bool has_footprint(size_t cam) = 0;
  virtual double area(size_t cam) = 0;
  virtual double intersection_area(size_t a, size_t b) = 0;
};

std::set<Pair> oblique_pairs(const std::vector<scene::Camera>& cams, int neighbors,
                             FootprintOracle* fp);

// Sorted unique pairs (i, j), i < j. `fp` may be null (no oblique pairs).
std::vector<Pair> candidate_pairs(const std::vector<scene::Camera>& cams, int neighbors,
                                  FootprintOracle* fp);

}  // namespace velmora::fennik
