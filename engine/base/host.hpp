#pragma once
// What a driver needs of its host, written once for every driver: progress (lines or
// percentages), a stop request, the run's random draws, the checkpoint store and the sink
// of the run facts (the module's run dictionary, from which summaries and the metrics log
// are filled). A host (the Python binding, a C++ test) implements these; the driver
// never knows which.
//
// Every member may be called from the driver's thread while the host's interpreter
// lock is not held: an implementation that needs the lock takes it inside the call.
// Never call one while holding an engine lock.
#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/callbacks.hpp"
#include "base/facts.hpp"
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
  // Whether `stage` is marked finished (under `key` when one is given). A store that
  // keeps no marks knows of none.
  virtual bool is_done(const std::string& stage, const std::optional<std::string>& key) {
    return false;
  }
  // The fingerprint text of values (equal for equal values, different otherwise).
  virtual std::string digest(const std::vector<FpValue>& values) = 0;
  // The value standing for one file in a fingerprint (changes when the file does).
  virtual FpValue file_key(const std::string& path) = 0;
  // Removes the store's folder with everything in it, for a run that leaves nothing to
  // resume once it succeeds; a store without a folder does nothing.
  virtual void clear() {}
};

// A run fact or a metrics value: null, truth values, integers, floats, texts, lists and
// ordered dictionaries (integers and floats kept apart).
using Fact = nlohmann::ordered_json;

// The run facts as a plain fact: a record becomes an ordered dictionary, a list of
// numbers or texts a list, none null.
Fact to_fact(const FactValue& v);
Fact to_fact(const Facts& record);

// Where a run's facts go as it runs (the module's run dictionary: lumarch's and brasken's
// INFO, valtor's LAST). The host keeps them current, so that they tell how far a run got
// also when it ends in an error. Facts the run set earlier may be read back (the metrics
// log and the summary lines are filled from them).
class FactSink {
 public:
  virtual ~FactSink() = default;
  virtual void set_fact(const std::string& key, const Fact& value) = 0;
  virtual void erase(const std::string& key) = 0;
  // The fact held under `key`, or nothing.
  virtual std::optional<Fact> get(const std::string& key) = 0;

  // Any value a fact is made from (a FactValue, a Fact, a number, a text, a list).
  template <class V>
  void set(const std::string& key, const V& value) {
    if constexpr (std::is_same_v<V, FactValue>)
      set_fact(key, to_fact(value));
    else
      set_fact(key, Fact(value));
  }
  // A record (an ordered dictionary) under `key`; an entry named in `subs` holds that
  // record instead of its plain value.
  void set_record(const std::string& key, const Facts& record,
                  const std::vector<std::pair<std::string, Facts>>& subs = {});
  // The fact under `key` as a number (truth values as 0 and 1), when it is one.
  std::optional<double> number(const std::string& key);
};

// Facts kept in memory, in the order first set: a C++ host's sink, and the record a
// binding copies into its module's dictionary.
class FactRecord final : public FactSink {
 public:
  void set_fact(const std::string& key, const Fact& value) override;
  void erase(const std::string& key) override;
  std::optional<Fact> get(const std::string& key) override;
  void clear() { facts_ = Fact::object(); }
  // An ordered dictionary of every fact.
  const Fact& all() const { return facts_; }

 private:
  Fact facts_ = Fact::object();
};

// Facts kept as the run set and removed them, in that order: the record of a binding that
// hands the facts to its module's dictionary when the run ends (replayed, so that a key
// the run removed is removed there too).
class FactJournal final : public FactSink {
 public:
  struct Entry {
    std::string key;
    std::optional<Fact> value;  // nothing: removed
  };
  void set_fact(const std::string& key, const Fact& value) override;
  void erase(const std::string& key) override;
  std::optional<Fact> get(const std::string& key) override;
  const std::vector<Entry>& entries() const { return entries_; }

 private:
  std::vector<Entry> entries_;
  FactRecord now_;
};

// Percentage progress (0..100) with its line; `integral` keeps a whole percentage apart
// from a fractional one where the host prints them differently.
using PercentProgress = std::function<void(double pct, bool integral, const std::string& msg)>;

// What every driver gets from its host. A driver reports through the progress form its
// contract names (lines or percentages). Every pointer may be null and every function
// empty: no generator handed in, no checkpoint object, facts not kept, errors described
// by their what(). What a host may replace beyond these (memory figures, outside
// modules, the steps themselves) is each driver's `Services` table, with the engine's own
// as defaults.
struct Host {
  Progress progress;
  PercentProgress percent;
  Cancel cancel;
  Random* random = nullptr;
  CheckpointStore* checkpoint = nullptr;
  // With no `checkpoint`: a store opened when the driver first needs one (a run whose
  // folder appears only once its first checkpointed step begins); it may throw OSError,
  // after which the run goes on without a checkpoint.
  std::function<std::unique_ptr<CheckpointStore>()> open_checkpoint;
  FactSink* facts = nullptr;
  // The host's text of an error a step guards against (its str()), or nothing for one
  // that no guard may hold (an interrupt).
  std::function<std::optional<std::string>(const std::exception&)> describe;

  void say(const std::string& line) const { report(progress, line); }
  bool stop_requested() const { return cancelled(cancel); }
  // The run fact `key` set (nothing kept without a sink).
  template <class V>
  void fact(const std::string& key, const V& value) const {
    if (facts) facts->set(key, value);
  }
  // The text of a guarded error: nothing for a stop (Cancelled, or what the host marks as
  // no ordinary error), else the host's description or what().
  std::optional<std::string> error_text(const std::exception& e) const;
};

// Calls a driver made into steps the host replaced (counted by the host's wrappers, one
// count per process): a run whose host replaced nothing adds none.
std::atomic<long long>& host_service_calls();

}  // namespace velmora
