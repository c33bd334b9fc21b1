#pragma once
#include <string>

namespace velmora {

// True the first time it is asked for `key` in this process, false afterwards. Lives in
// libvelmora, so every extension module sees the same answer.
bool first_time(const std::string& key);

}  // namespace velmora
