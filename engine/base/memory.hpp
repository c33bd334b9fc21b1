#pragma once
// Memory figures for the caches and tile pools, and the removal of an old output file
// that another program may briefly hold open.
#include <functional>
#include <optional>
#include <string>

namespace velmora {

// Stands in for the free memory when the machine cannot tell it.
inline constexpr long long kUnknownFreeBytes = 2000000000;
// The cache budget when the total memory is unknown.
inline constexpr long long kUnknownTotalBudget = 1200000000;

// Physical memory in bytes: the total and what new work may still take (the kernel's
// MemAvailable, which counts reclaimable page cache). A memory cgroup's limit lowers
// both: the total to the limit, the free memory to what the limit still leaves. Either
// is none when it cannot be read.
struct RamFigures {
  std::optional<long long> total, free;
};
// The figures of this machine, read from `meminfo` (the kernel's memory report), the
// processor's page counts when that says nothing, and the cgroup folders `cgroup2` (the
// unified hierarchy) or else `cgroup1` (the first hierarchy's memory controller).
RamFigures total_ram(const std::string& meminfo = "/proc/meminfo",
                     const std::string& cgroup2 = "/sys/fs/cgroup",
                     const std::string& cgroup1 = "/sys/fs/cgroup/memory");

// 30 % of the physical memory, at least 6e8 and at most 3e9 bytes; 1.2e9 when unknown.
long long ram_budget(std::optional<double> total);

// Deletes `path`, retrying `tries` times in all, `pause()` between attempts, while the
// removal is refused for permission; a missing file is success at once and any other
// error is raised at once (OSError). After the last refusal: PermissionError naming the
// file's base name. `tries` of 0 or less touches nothing.
// `unlink` makes one attempt: 0 when removed, else the errno of the refusal (it raises
// itself for errors it does not report); none given unlinks the path.
using Unlink = std::function<int()>;
void remove_output(const std::string& path, long long tries, const std::function<void()>& pause,
                   const Unlink& unlink = {});

// The message of a file that stays locked.
std::string locked_output_message(const std::string& path);

}  // namespace velmora
