#pragma once
// The processor count a pool of workers should be sized by.
#include <algorithm>
#include <thread>

#include <sched.h>

namespace velmora {

// Processors the calling thread may run on: its affinity mask (taskset, a container's
// cpuset), which the machine's count (std::thread::hardware_concurrency) overstates;
// that count when the mask cannot be read. At least 1.
inline int usable_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return n;
  }
  return (int)std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace velmora
