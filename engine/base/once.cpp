/*
 * Keeps the keys seen in one mutex-guarded set; insert reports whether each is new.
 */
#include "base/once.hpp"

#include <mutex>
#include <set>

namespace velmora {

bool first_time(const std::string& key) {
  static std::mutex mu;
  static std::set<std::string> seen;
  std::lock_guard<std::mutex> lk(mu);
  return seen.insert(key).second;
}

}  // namespace velmora
