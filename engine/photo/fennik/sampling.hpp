#pragma once
// The random samples the reconstruction draws through its host's generator.
#include <cstdint>
#include <functional>
#include <vector>

namespace velmora::fennik {

// `size` distinct integers of [0, n), uniformly, in draw order: the run's generator
// (numpy's Generator.choice(n, size, replace=False) in the driver).
using Choice = std::function<std::vector<std::int64_t>(std::int64_t n, std::int64_t size)>;

// min(n, cap) indices of [0, n) drawn by `choice`. RuntimeError without a generator,
// IndexError for a drawn index outside [0, n).
std::vector<std::int64_t> draw_sample(const Choice& choice, std::int64_t n, std::int64_t cap);

}  // namespace velmora::fennik
