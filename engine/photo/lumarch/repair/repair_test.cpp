/*
 * Checks that the lazy overloads of the water threshold and the noise call their callbacks only
 * when the values are needed. Counters in the callbacks record the calls, and the water results
 * are compared with the overload that takes the values directly.
 */
#include "photo/lumarch/repair/repair.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace velmora::lumarch {
namespace {

TEST(WaterThreshold, RegionsAreReadOnlyWhenTheSplitFollowsThem) {
  const Settings s;
  Adaptive on, off;
  off.on = false;
  const std::vector<double> v = {40, 42, 45, 120, 125, 130}, w = {1, 1, 1, 1, 1, 1};
  struct Case {
    const char* what;
    const Adaptive& a;
    std::optional<double> scene_v;
    size_t n;
    bool read;
  };
  // The callback would return six regions in every case, so in the "one region" case it is the
  // count `n` alone that prevents the read.
  const std::vector<Case> cases = {
      {"adaptive off", off, 150.0, 6, false},
      {"scene unknown", on, std::nullopt, 6, false},
      {"scene not finite", on, NAN, 6, false},
      {"one region", on, 150.0, 1, false},
      {"a split", on, 150.0, 6, true},
  };
  for (const Case& c : cases) {
    int reads = 0;
    const double got = water_threshold(s, c.a, c.scene_v, c.n, [&] {
      ++reads;
      return std::make_pair(v, w);
    });
    EXPECT_EQ(reads, c.read ? 1 : 0) << c.what;
    // Empty regions give the expected value wherever the callback must stay uncalled.
    const std::vector<double> none;
    const double want = c.read ? water_threshold(s, c.a, c.scene_v, v, w)
                               : water_threshold(s, c.a, c.scene_v, none, none);
    if (std::isnan(want))
      EXPECT_TRUE(std::isnan(got)) << c.what;
    else
      EXPECT_EQ(got, want) << c.what;
  }
}

TEST(WaterThreshold, NoiseAsksForThePathsOnlyWhenMeasured) {
  Adaptive a;
  a.lowtex = false;
  int asked = 0;
  auto paths = [&] {
    ++asked;
    return std::vector<std::string>{};
  };
  // Each switch is turned off in turn while the other is on, so either one alone must prevent the
  // call.
  EXPECT_FALSE(fennik_noise(a, std::function<std::vector<std::string>()>(paths)));
  a.on = false;
  a.lowtex = true;
  EXPECT_FALSE(fennik_noise(a, std::function<std::vector<std::string>()>(paths)));
  EXPECT_EQ(asked, 0);
}

}  // namespace
}  // namespace velmora::lumarch
