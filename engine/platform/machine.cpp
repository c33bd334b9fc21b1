#include "platform/machine.hpp"

#include <sys/resource.h>

namespace velmora::machine {

double peak_mb() {
  struct rusage ru;
  if (::getrusage(RUSAGE_SELF, &ru) != 0) return 0.0;
  // Linux counts in KiB.
  return (double)ru.ru_maxrss / 1024.0;
}

}  // namespace velmora::machine
