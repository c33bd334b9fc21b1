#pragma once
// Machine facts of the platform: physical memory (total and available to new work, a
// memory cgroup's limit honoured) and this process's peak resident memory.
#include <optional>
#include <string>

namespace velmora::machine {

struct Ram {
  std::optional<long long> total, free;  // bytes; nothing when unknown
};

// The kernel's MemTotal and MemAvailable (the processor's page counts when the report is
// missing), each lowered to what the process's memory cgroup allows: the total to the
// limit, the free memory to the limit less what the group uses. The files are the
// kernel's unless given.
Ram total_ram(const std::string& meminfo = "/proc/meminfo",
              const std::string& cgroup2 = "/sys/fs/cgroup",
              const std::string& cgroup1 = "/sys/fs/cgroup/memory");

// Peak resident memory of this process (not its children) in MB of 2^20 bytes; 0 when
// the platform does not tell.
double peak_mb();

}  // namespace velmora::machine
