#pragma once
// What a driver needs of its host, written once for every driver: progress lines, a
// stop request, the run's random draws and the checkpoint store. A host (the Python
// binding, a C++ test) implements these; the driver never knows which.
//
// Every member may be called from the driver's thread while the host's interpreter
// lock is not held: an implementation that needs the lock takes it inside the call.
// Never call one while holding an engine lock.
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/callbacks.hpp"
#include "base/npz.hpp"

namespace velmora {

// The draws a run makes through the host's random generator, so that a host that hands
// in its own generator sees exactly its stream used.
class Random {
 public:
  virtual ~Random() = default;
  // `size` distinct integers of [0, n), in draw order.
  virtual std::vector<std::int64_t> choice(std::int64_t n, std::int64_t size) = 0;
  // `n` uniform doubles of [0, 1).
  virtual std::vector<double> uniform(std::int64_t n) = 0;
  // The generator's whole state as text, and back. `accepts` tells whether `restore`
  // would take a state, without changing the generator.
  virtual std::string state() = 0;
  virtual void restore(const std::string& state) = 0;
  virtual bool accepts(const std::string& state) = 0;
};

// A plain value a fingerprint is made of: none, a truth value, an integer, a float, a
// text, or a list or tuple of such values. Kinds are kept apart (1, 1.0 and true differ).
struct FpValue {
  enum class Kind { None, Bool, Int, Float, Text, List, Tuple };
  Kind kind = Kind::None;
  bool b = false;
  long long i = 0;
  double f = 0.0;
  std::string s;
  std::vector<FpValue> items;

  FpValue() = default;
  static FpValue none() { return {}; }
  static FpValue boolean(bool v) {
    FpValue x;
    x.kind = Kind::Bool;
    x.b = v;
    return x;
  }
  static FpValue integer(long long v) {
    FpValue x;
    x.kind = Kind::Int;
    x.i = v;
    return x;
  }
  static FpValue real(double v) {
    FpValue x;
    x.kind = Kind::Float;
    x.f = v;
    return x;
  }
  static FpValue text(std::string v) {
    FpValue x;
    x.kind = Kind::Text;
    x.s = std::move(v);
    return x;
  }
  static FpValue list(std::vector<FpValue> v) {
    FpValue x;
    x.kind = Kind::List;
    x.items = std::move(v);
    return x;
  }
  static FpValue tuple(std::vector<FpValue> v) {
    FpValue x;
    x.kind = Kind::Tuple;
    x.items = std::move(v);
    return x;
  }
};

// The run's checkpoint: a folder of named archives and per-stage progress marks, with
// the host's own fingerprints. An inactive store keeps and offers nothing.
class CheckpointStore {
 public:
  virtual ~CheckpointStore() = default;
  virtual bool active() = 0;
  // The archive `name` of the folder, or nothing when absent or unreadable.
  virtual std::optional<NpzArchive> load(const std::string& name) = 0;
  // Writes the archive `name` whole (temporary name + rename). May throw OSError.
  virtual void save(const std::string& name, const NpzArchive& entries) = 0;
  virtual void partial(const std::string& stage, long long done, long long total) = 0;
  virtual void done(const std::string& stage,
                    const std::optional<std::string>& key = std::nullopt) = 0;
  // The fingerprint text of values (equal for equal values, different otherwise).
  virtual std::string digest(const std::vector<FpValue>& values) = 0;
  // The value standing for one file in a fingerprint (changes when the file does).
  virtual FpValue file_key(const std::string& path) = 0;
};

// What every driver gets from its host. `random` and `checkpoint` may be null (no
// generator handed in, no checkpoint object).
struct Host {
  Progress progress;
  Cancel cancel;
  Random* random = nullptr;
  CheckpointStore* checkpoint = nullptr;
};

// Calls a driver made into steps the host replaced (counted by the host's wrappers, one
// count per process): a run whose host replaced nothing adds none.
std::atomic<long long>& host_service_calls();

}  // namespace velmora
