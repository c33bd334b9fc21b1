#include "photo/brasken/priority.hpp"

#include <algorithm>
#include <cerrno>

#include <opencv2/core.hpp>
#include <unistd.h>

#include "photo/brasken/settings.hpp"

namespace velmora::brasken {

long long default_tile_workers(long long cpu_count) {
  long long n = cpu_count > 0 ? cpu_count : 2;
  return std::clamp(n / 2, 1LL, 4LL);
}

void lower_priority(long long cpu_count) {
  // The priority step never fails the run: a refused change is simply not made.
  errno = 0;
  int cur = nice(0);
  if (!(cur == -1 && errno != 0) && cur < 5) {
    errno = 0;
    int again = nice(0);
    if (!(again == -1 && errno != 0)) (void)!nice(5 - again);
  }
  long long n = cpu_count > 0 ? cpu_count : 2;
  cv::setNumThreads((int)std::max(1LL, n / 2));
}

}  // namespace velmora::brasken
