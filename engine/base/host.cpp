#include "base/host.hpp"

namespace velmora {

std::atomic<long long>& host_service_calls() {
  static std::atomic<long long> n{0};
  return n;
}

}  // namespace velmora
