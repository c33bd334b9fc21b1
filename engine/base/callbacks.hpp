#pragma once
// How the engine talks back to its host while it works.
//
// These may be called from worker threads. Never call one while holding an engine lock:
// the host side may have to wait for the interpreter lock first.
#include <functional>
#include <string>

namespace velmora {

// One finished progress line per call.
using Progress = std::function<void(const std::string&)>;
// A percentage (0..100) or fraction with a text, for drivers that report that way.
using ProgressPct = std::function<void(double, const std::string&)>;
// Answers true when the host wants the run to stop.
using Cancel = std::function<bool()>;

inline void report(const Progress& p, const std::string& line) {
  if (p) p(line);
}
inline bool cancelled(const Cancel& c) { return c && c(); }

}  // namespace velmora
