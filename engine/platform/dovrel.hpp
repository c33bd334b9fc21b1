#pragma once
// The platform's technical-metrics log of one run: stage times on a monotonic clock,
// labelled rows with a display text and a raw value, written as one UTF-8 JSON file
// ("<stem>_dev.json"). The file is the one the host's metrics module writes.
#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace velmora::dovrel {

using Value = nlohmann::ordered_json;

// A number's display form: `nd` decimals when given; else three significant decimals at
// most with trailing zeros dropped ("0.123", "12.5", "250").
std::string num(double x, std::optional<int> nd = std::nullopt);

class DovRel {
 public:
  DovRel(std::string mode, std::vector<std::string> stages);
  // Begins stage i (closing the running one); IndexError outside the stages.
  void stage(long long i);
  void put(const std::string& label, const std::string& text, const Value& value);
  // The rows' labels and texts, in the order recorded.
  std::vector<std::pair<std::string, std::string>> rows() const;
  void finish();
  Value as_json() const;
  // The JSON text (one space per level) at `path`, through a temporary file beside it.
  // OSError when it cannot be written.
  void write(const std::string& path) const;

 private:
  using Clock = std::chrono::steady_clock;
  double now() const;
  void close(double t);

  std::string mode_;
  std::vector<std::string> stages_;
  Clock::time_point origin_;
  double t0_;
  std::vector<std::optional<double>> times_;
  std::optional<size_t> cur_;
  double since_ = 0.0;
  struct Row {
    std::string label, text;
    Value value;
  };
  std::vector<Row> rows_;
  std::optional<double> total_;
};

// Writes `bytes` at `path` through a temporary file "<prefix>XXXXXX.tmp" in the target's
// folder (made private to the owner, as the host's temporary files are), renamed over
// the target. OSError when it cannot be written; the temporary never stays.
void write_replacing(const std::string& path, const std::string& prefix, const std::string& bytes);

}  // namespace velmora::dovrel
