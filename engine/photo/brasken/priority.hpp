#pragma once

namespace velmora::brasken {

// Lowers the process priority towards niceness 5 (errors ignored) and holds OpenCV to
// half the processors. `cpu_count` 0 means unknown.
void lower_priority(long long cpu_count);

}  // namespace velmora::brasken
