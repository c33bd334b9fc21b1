#pragma once
// The Python host as the engine's host interfaces (engine/base/host.hpp), and the table
// of a driver's host-replaceable steps.
//
// PyHost wraps the host's progress and cancel callables, the numpy Generator and the
// checkpoint object; each call takes the interpreter lock for its own duration only, so
// the driver runs without it. A stop that the host raises (brasken's Cancelled) crosses
// the engine as velmora::Cancelled and reaches the caller again as the very exception
// the host raised.
#include <nanobind/nanobind.h>

#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/errors.hpp"
#include "base/host.hpp"
#include "glue/glue.hpp"

namespace velmora::glue {
namespace nb = nanobind;

// A host's Cancelled while the engine runs; it carries the Python exception.
struct HostCancelled : Cancelled {
  explicit HostCancelled(nb::python_error e) : error(std::move(e)) {}
  nb::python_error error;
};

// An operating-system error of the host's checkpoint store while the engine runs, as the
// engine's OSError (a best-effort save swallows it); it carries the Python exception,
// which reaches the caller unchanged when nothing handles it.
struct HostOSError : OSError {
  explicit HostOSError(nb::python_error e) : OSError(0, e.what()), error(std::move(e)) {}
  nb::python_error error;
};

bool is_cancelled(nb::python_error& e);

// Calls `f` (under the interpreter lock); a host Cancelled becomes HostCancelled.
template <class F>
decltype(auto) host_call(F&& f) {
  try {
    return std::forward<F>(f)();
  } catch (nb::python_error& e) {
    bool stop;
    {
      nb::gil_scoped_acquire gil;
      stop = is_cancelled(e);
    }
    if (stop) throw HostCancelled(std::move(e));
    throw;
  }
}

// Calls `f` as host_call does, and makes any other Python error an ordinary failure of the
// engine (RuntimeError with the exception's text); an interrupt or exit request passes
// through untouched.
template <class F>
decltype(auto) host_failure(F&& f) {
  try {
    return host_call(std::forward<F>(f));
  } catch (nb::python_error& e) {
    std::string msg;
    {
      nb::gil_scoped_acquire gil;
      if (e.matches(PyExc_KeyboardInterrupt) || e.matches(PyExc_SystemExit)) throw;
      msg = str_text(e.value());
    }
    throw RuntimeError(msg);
  }
}

// Plain Python values (None, bool, int, float, str, list, tuple) and fingerprint values.
FpValue fp_of(nb::handle v);
nb::object fp_to_py(const FpValue& v);

// The run's numpy Generator as the engine's Random.
class PyRandom final : public Random {
 public:
  explicit PyRandom(nb::handle generator) : gen_(generator) {}
  std::vector<std::int64_t> choice(std::int64_t n, std::int64_t size) override;
  std::vector<double> uniform(std::int64_t n) override;
  std::string state() override;
  void restore(const std::string& state) override;
  bool accepts(const std::string& state) override;
  nb::handle generator() const { return gen_.get(); }

 private:
  PyRef gen_;
};

// The checkpoint object (velmora.core.resume.Checkpoint or the host's own) with the
// archive and fingerprint functions of `resume` (the module bound as fennik.resume ...).
// Archives are files of the checkpoint's folder `dir`. An OSError of a save, a partial or
// a done mark reaches the engine as HostOSError.
class PyCheckpoint final : public CheckpointStore {
 public:
  // `by_path`: the archives at `ck.path(name)`, for a host's object without a folder.
  PyCheckpoint(nb::handle ck, nb::handle resume, bool by_path = false)
      : ck_(ck), resume_(resume), by_path_(by_path) {}
  bool active() override;
  std::optional<NpzArchive> load(const std::string& name) override;
  void save(const std::string& name, const NpzArchive& entries) override;
  void partial(const std::string& stage, long long done, long long total) override;
  void done(const std::string& stage, const std::optional<std::string>& key) override;
  bool is_done(const std::string& stage, const std::optional<std::string>& key) override;
  std::string digest(const std::vector<FpValue>& values) override;
  FpValue file_key(const std::string& path) override;
  void clear() override;
  nb::handle object() const { return ck_.get(); }

 private:
  nb::object path_of(const std::string& name);
  PyRef ck_, resume_;
  bool by_path_ = false;
};

// A run fact as Python: objects become dictionaries, arrays lists, and an array inside
// an array a tuple (pairs in a list; without `tuples` a list too); and a Python value as
// a fact (plain values, sequences and dictionaries, numpy scalars by their value, anything
// else by its text).
nb::object fact_py(const Fact& f, bool inner = false, bool tuples = true);
Fact py_fact(nb::handle v);

// The module's run dictionary (`module.<name>`, looked up at every call, so a host that
// rebinds it is obeyed) as the engine's fact sink; each call takes the interpreter lock.
class PyFacts final : public FactSink {
 public:
  PyFacts(nb::handle module, std::string name) : module_(module), name_(std::move(name)) {}
  void set_fact(const std::string& key, const Fact& value) override;
  void erase(const std::string& key) override;
  std::optional<Fact> get(const std::string& key) override;

 private:
  nb::object dict() const;
  PyRef module_;
  std::string name_;
};

// Replays a run's journal onto the module's run dictionary `dict`: each fact set, each
// removed key popped. Needs the interpreter lock.
void publish_facts(const FactJournal& journal, nb::handle dict);

// The host side of a run: its callables, generator and checkpoint as the engine's Host.
// `progress` None is the interpreter's print; `cancel` None never stops; `ck` None is
// no checkpoint.
class PyHost {
 public:
  PyHost(nb::handle progress, nb::handle cancel, nb::handle generator, nb::handle ck,
         nb::handle resume);
  // Fills the common part of an engine host.
  void fill(Host& h);
  nb::handle progress_object() const { return progress_.get(); }
  nb::handle ck_object() const { return ck_.get(); }
  PyRandom& random() { return random_; }
  PyCheckpoint* checkpoint() { return checkpoint_ ? &*checkpoint_ : nullptr; }

 private:
  PyRef progress_, cancel_, ck_;
  PyRandom random_;
  std::optional<PyCheckpoint> checkpoint_;
};

// ---------------------------------------------------------------- services
// A driver's host-replaceable steps are module functions (`fennik.extract_features`,
// `fennik.g.read_meta` ...). `Services` keeps each function object as it was at import;
// at call time a name still bound to its original leaves the engine's own step in the
// table, and a replaced one puts in a wrapper that converts the engine's arguments,
// calls the replacement under the interpreter lock and converts its result back.

// Entries into Python service wrappers since the process started, over all modules (a
// run that replaces nothing enters none).
std::atomic<long long>& service_calls();

// The object reached from `root` by a dotted attribute path ("g.read_meta"); the empty
// path is `root` itself.
nb::object attr_path(nb::handle root, const std::string& dotted);

// Objects reached from a root by attribute paths, as they stood when taken: whether a host
// has put its own module or functions in their place since (`kept` false) decides between
// the engine's own work and a call of the host's. Needs the interpreter lock.
class Originals {
 public:
  Originals(nb::handle root, std::vector<std::string> paths);
  // Whether every path from `root` (the root as it is now) still leads to its original.
  bool kept(nb::handle root) const;

 private:
  std::vector<std::string> paths_;
  std::vector<PyRef> objects_;
};

// Runs `f`, a call of a host's file function: an OSError it raises becomes the engine's
// OSError with its errno (EIO when it has none) and text.
void host_io(const std::function<void()>& f);

template <class S>
class Services {
 public:
  // A wrapper maker: the engine step calling `fn`.
  using Wrap = std::function<void(S& table, nb::handle fn)>;
  struct Entry {
    const char* name;  // attribute path from the module: "extract_features", "g.read_meta"
    Wrap wrap;
  };

  Services(nb::handle module, std::vector<Entry> entries)
      : module_(module), entries_(std::move(entries)) {
    for (const Entry& e : entries_) originals_.emplace_back(lookup(e.name));
  }

  // The table for one call: `table` holds the engine's steps; replaced names are wrapped.
  // Needs the interpreter lock.
  void apply(S& table) const {
    for (size_t i = 0; i < entries_.size(); ++i) {
      nb::object now = lookup(entries_[i].name);
      if (now.is(originals_[i].get())) continue;
      entries_[i].wrap(table, now);
    }
  }

 private:
  nb::object lookup(const char* dotted) const { return attr_path(module_.get(), dotted); }

  PyRef module_;
  std::vector<Entry> entries_;
  std::vector<PyRef> originals_;
};

// Points `slot` (a module's current call's Python objects, which its wrappers read) at
// `value` for the scope's life, and gives it its former value back on leaving, by an
// exception too.
template <class T>
class SetFor {
 public:
  SetFor(T& slot, T value) : slot_(slot), outer_(slot) { slot_ = value; }
  ~SetFor() { slot_ = outer_; }
  SetFor(const SetFor&) = delete;
  SetFor& operator=(const SetFor&) = delete;

 private:
  T& slot_;
  T outer_;
};

// The Python objects of the call running on this thread, which a module's step wrappers
// read (a wrapper is an engine step and is handed nothing else of the call): one slot a
// type, null outside a call. `In` points it at a call's objects for the scope's life and
// gives the outer call's back on leaving (see SetFor).
template <class T>
class Current {
 public:
  static T* get() { return slot(); }
  // The call's objects; only inside a call.
  static T& objects() { return *slot(); }

  class In {
   public:
    explicit In(T& objects) : set_(slot(), &objects) {}

   private:
    SetFor<T*> set_;
  };

 private:
  static T*& slot() {
    thread_local T* p = nullptr;
    return p;
  }
};

// Marks one entry into a Python service wrapper.
inline void count_service_call() { service_calls().fetch_add(1, std::memory_order_relaxed); }

// The body of an engine step that enters Python (a host's replacement, a host object's
// method): counted as a service call and run under the interpreter lock.
template <class F>
decltype(auto) hosted(F&& body) {
  count_service_call();
  nb::gil_scoped_acquire gil;
  return std::forward<F>(body)();
}

// Calls a Python object on the engine's behalf during a run (a module attribute, a host
// replacement, another module's function), counted as a service call: a plain run makes
// none. Progress, cancel and the checkpoint object are called directly, not through this.
// Needs the interpreter lock.
template <class... A>
nb::object py_call(nb::handle fn, A&&... args) {
  count_service_call();
  return fn(std::forward<A>(args)...);
}

// ---------------------------------------------------------------- step tables
// A driver's table of replaceable steps written as one row per step: the step's member,
// the module attribute's path and a body that calls the host's function `fn` with the
// engine's arguments converted and converts its result back. The wrapper made of a row
// runs the body counted and under the interpreter lock (see `hosted`).
//
//   step<&Table::fuse>("sorvil.fuse", [](nb::handle fn, const Maps& m, double voxel) {...})
//
// With a context getter, its value when the row is applied (the run being filled) is kept
// in the wrapper and handed to the body first: body(ctx, fn, args...).

template <class F>
struct HostedStep;
template <class R, class... A>
struct HostedStep<std::function<R(A...)>> {
  template <class Body>
  static std::function<R(A...)> make(PyRef fn, Body body) {
    return [fn = std::move(fn), body = std::move(body)](A... a) -> R {
      return hosted([&]() -> R { return body(fn.get(), a...); });
    };
  }
};

template <class M>
struct StepMember;
template <class S, class F>
struct StepMember<F S::*> {
  using Table = S;
  using Fn = F;
};

template <auto Member>
using StepEntry = typename Services<typename StepMember<decltype(Member)>::Table>::Entry;

// The wrapper of a host's function `fn` as an engine step of type `F` (a std::function).
template <class F, class Body>
F hosted_step(nb::handle fn, Body body) {
  return HostedStep<F>::make(PyRef(fn), std::move(body));
}

template <auto Member, class Body>
StepEntry<Member> step(const char* name, Body body) {
  using M = StepMember<decltype(Member)>;
  return {name, [body](typename M::Table& t, nb::handle fn) {
            t.*Member = hosted_step<typename M::Fn>(fn, body);
          }};
}

template <auto Member, class Ctx, class Body>
StepEntry<Member> step(const char* name, Ctx ctx, Body body) {
  using M = StepMember<decltype(Member)>;
  return {name, [ctx, body](typename M::Table& t, nb::handle fn) {
            t.*Member = hosted_step<typename M::Fn>(
                fn, [c = ctx(), body](nb::handle f, auto&&... a) { return body(c, f, a...); });
          }};
}

}  // namespace velmora::glue
