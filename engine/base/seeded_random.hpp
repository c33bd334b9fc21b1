#pragma once
// A seeded random source of the engine's own, for runs whose draws must repeat from a
// seed but need not match any other generator's stream.
#include <cstdint>
#include <random>
#include <unordered_map>
#include <vector>

#include "base/errors.hpp"

namespace velmora {

class SeededRandom {
 public:
  explicit SeededRandom(uint64_t seed) : eng_(seed) {}

  // Uniform integer in [0, n), n > 0, without the modulo bias (Lemire's method); the
  // same on every platform, unlike std::uniform_int_distribution.
  uint64_t below(uint64_t n) {
    unsigned __int128 m = (unsigned __int128)eng_() * n;
    uint64_t lo = (uint64_t)m;
    if (lo < n) {
      const uint64_t t = (0 - n) % n;
      while (lo < t) {
        m = (unsigned __int128)eng_() * n;
        lo = (uint64_t)m;
      }
    }
    return (uint64_t)(m >> 64);
  }

  // k distinct values of [0, n) in draw order: a partial Fisher-Yates shuffle whose
  // swaps are kept sparsely, so the cost follows k, not n.
  std::vector<long long> choice(long long n, long long k) {
    if (k < 0 || n < 0) throw ValueError("negative dimensions are not allowed");
    if (k > n)
      throw ValueError("Cannot take a larger sample than population when replace is False");
    std::unordered_map<long long, long long> swapped;
    swapped.reserve((size_t)k * 2);
    auto at = [&](long long i) {
      auto it = swapped.find(i);
      return it == swapped.end() ? i : it->second;
    };
    std::vector<long long> out((size_t)k);
    for (long long t = 0; t < k; ++t) {
      const long long r = t + (long long)below((uint64_t)(n - t));
      const long long vr = at(r), vt = at(t);
      out[(size_t)t] = vr;
      swapped[r] = vt;
    }
    return out;
  }

 private:
  std::mt19937_64 eng_;
};

}  // namespace velmora
