/*
 * Pins the worker and thread counts derived from a number of processors, down to zero, where one
 * still remains.
 */
#include <gtest/gtest.h>

#include <opencv2/core.hpp>

#include "photo/brasken/priority.hpp"
#include "photo/brasken/settings.hpp"

using namespace velmora::brasken;

// In these cases: half the processors, rounded down, between 1 and 4; 7 gives 3.
TEST(Brasken, DefaultTileWorkers) {
  const std::pair<long long, long long> cases[] = {{16, 4}, {2, 1}, {0, 1}, {1, 1}, {3, 1},
                                                   {4, 2},  {5, 2}, {6, 3}, {7, 3}, {8, 4}};
  for (auto [cpus, want] : cases) EXPECT_EQ(default_tile_workers(cpus), want) << cpus;
}

TEST(Brasken, LowerPrioritySetsOpenCvThreads) {
  const std::pair<long long, int> cases[] = {{16, 8}, {1, 1}, {0, 1}, {3, 1}};
  for (auto [cpus, want] : cases) {
    lower_priority(cpus);
    EXPECT_EQ(cv::getNumThreads(), want) << cpus;
  }
}
