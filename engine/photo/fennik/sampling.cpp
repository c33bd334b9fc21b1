/*
 * Draws a capped random sample through the caller's generator and checks every returned index, so
 * the result can index an array of n entries.
 */
#include "photo/fennik/sampling.hpp"

#include <algorithm>

#include "base/errors.hpp"

namespace velmora::fennik {

std::vector<std::int64_t> draw_sample(const Choice& choice, std::int64_t n, std::int64_t cap) {
  if (!choice) throw RuntimeError("the run has no random generator");
  std::vector<std::int64_t> v = choice(n, std::min(n, cap));
  for (std::int64_t i : v)
    if (i < 0 || i >= n) throw IndexError("the generator drew an index out of range");
  return v;
}

}  // namespace velmora::fennik
