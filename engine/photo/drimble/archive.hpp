#pragma once
// The reconstruction archive "fennik.npz" read into the fields the control-point
// functions use (for hosts without the reconstruction-record module).
#include <optional>
#include <string>
#include <vector>

#include "photo/drimble/geometry.hpp"

namespace velmora::drimble {

struct StoredRecord {
  Record rec;
  std::optional<std::vector<double>> k;
};

// R, C, f, K, X, origin, epsg, paths (and k); cameras with fewer than `min_obs`
// observations dropped when at least two stay; implausible points dropped when at least
// 50 plausible ones stay (the plausibility box of reach `far`, in camera heights, as the
// reconstruction's own SANE_FAR). Never unpickles (the npz reader refuses object arrays).
StoredRecord load_record(const std::string& path, double far, long long min_obs = 30);

}  // namespace velmora::drimble
