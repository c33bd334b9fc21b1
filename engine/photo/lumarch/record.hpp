#pragma once
// The reconstruction record as the orthophoto chain loads it from "fennik.npz": cameras
// the adjustment never positioned are dropped, then the points far from the flight.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/npz.hpp"

namespace velmora::lumarch {

// The archive's arrays as stored (element type and shape kept), and what the loader's
// filters left. `k` is float64 in the stored shape.
struct LoadedRecord {
  NpyArray R, C, f, K, X, origin;
  long long epsg = 0;
  std::vector<std::string> paths;
  std::optional<NpyArray> k;
  std::optional<std::vector<std::string>> dropped;  // set only when cameras went
  std::optional<long long> n_far_dropped;           // set only when points went
};

// Which cameras stay: empty `dropped` means the record is left as it is (a count per
// camera that does not match the paths, every camera kept, or fewer than two left).
struct DropPlan {
  std::vector<std::uint8_t> keep;
  std::vector<std::string> dropped;  // base names, camera order
};
DropPlan plan_drop(std::span<const double> nobs, const std::vector<std::string>& paths,
                   double min_obs);

// The rows of `a` (first axis) where keep is true; ValueError when the lengths differ.
NpyArray take_rows(const NpyArray& a, const std::vector<std::uint8_t>& keep);

// Reads the archive (KeyError "<name> is not a file in the archive" for a missing entry;
// object arrays refused by the reader), drops cameras with fewer than `min_obs`
// observations when it has "nobs", then keeps the plausible points (`far` times the
// flight height around the flight) when at least 50 of them are plausible.
LoadedRecord load_fennik(const std::string& path, double min_obs, double far);

}  // namespace velmora::lumarch
