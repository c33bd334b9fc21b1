#pragma once
// Helpers every binding uses: module settings, environment rules, host callables,
// error translation, attribute records and array conversion. A binding converts and
// dispatches; the engine computes.
#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <opencv2/core.hpp>

#include "base/callbacks.hpp"
#include "base/environment.hpp"
#include "base/errors.hpp"
#include "base/facts.hpp"

// NB_MODULE, except that a Python error raised while the module loads reaches the
// importer unchanged: a bad environment numeral fails the import with its ValueError,
// not with an ImportError wrapped around it. Every binding uses this in place of
// NB_MODULE. (It follows nanobind's own module macro; nanobind's version is pinned in
// scripts/setup.)
#define VELMORA_MODULE(name, variable) VELMORA_MODULE_IMPL(name, variable)
#define VELMORA_MODULE_IMPL(name, variable)                                                    \
  static void velmora_##name##_exec_impl(nanobind::module_);                                   \
  static int velmora_##name##_exec(PyObject* m) {                                              \
    nanobind::detail::internals = NB_CALL(nb_module_init)(NB_DOMAIN_STR, m);                   \
    if (!nanobind::detail::internals) return -1;                                               \
    try {                                                                                      \
      velmora_##name##_exec_impl(nanobind::borrow<nanobind::module_>(m));                      \
      return 0;                                                                                \
    } catch (nanobind::python_error & e) {                                                     \
      e.restore();                                                                             \
    } catch (const std::exception& e) {                                                        \
      PyErr_SetString(PyExc_ImportError, e.what());                                            \
    }                                                                                          \
    return -1;                                                                                 \
  }                                                                                            \
  static PyObject* velmora_##name##_def = nullptr;                                             \
  extern "C" [[maybe_unused]] NB_EXPORT PyObject* PyInit_##name(void);                         \
  extern "C" PyObject* PyInit_##name(void) {                                                   \
    nanobind::detail::init_singletons();                                                       \
    if (!nanobind::detail::nb_backend_init(#name)) return nullptr;                             \
    if (!velmora_##name##_def)                                                                 \
      velmora_##name##_def =                                                                   \
          NB_CALL(module_new)(#name, nullptr, (void*)velmora_##name##_exec, NB_ABI_MINOR_TAG); \
    return velmora_##name##_def;                                                               \
  }                                                                                            \
  void velmora_##name##_exec_impl(nanobind::module_ variable)

namespace velmora::glue {
namespace nb = nanobind;

// ---------------------------------------------------------------- module start-up

// Call first in every NB_MODULE: installs the engine-error translation (once per module).
void init_module(nb::module_& m);

// Imports a sibling or outside module at load and binds it as an attribute of `m`.
nb::object bind_import(nb::module_& m, const char* attr, const char* module_name);

// The module's command line `main(argv=None)`: the `main` of the Python module
// `cli_module` called with the module itself, so that argparse in the interpreter gives
// usage, help and exit status 2 as Python's own.
void bind_cli(nb::module_& m, const char* cli_module);

// ---------------------------------------------------------------- environment
// Read once, at import: the variable's text goes to the engine's rules (base/environment);
// a variable set to the empty text counts as set.

// On unless the value is exactly "0"; unset gives `dflt`.
bool env_switch(const char* name, bool dflt = true);
// On only for exactly "1"; unset gives `dflt`.
bool env_switch_exact1(const char* name, bool dflt = false);
// Python's int()/float() of the text; a bad or empty numeral raises the interpreter's
// ValueError, which makes the module's import fail.
long long env_int(const char* name, long long dflt);
double env_float(const char* name, double dflt);
// The raw text, or nothing when unset.
using velmora::env_text;

// ---------------------------------------------------------------- module settings
// A module's constants live in one engine struct with their defaults. The binding lists
// its fields once; `define` puts them on the module at import (in table order) and
// `read` builds a struct from the module attributes at the moment an operation runs, so
// a host that assigns `module.NAME = value` is obeyed.

using StrList = std::vector<std::string>;
using DblList = std::vector<double>;
// A tuple of integers on the module (BA_SUB ...).
using IntTuple = std::vector<long long>;

// How a setting takes its environment variable at import (see the environment rules
// above); `parse` turns the text into the member for Parse (the engine's ValueError of a
// bad text fails the import as the interpreter's ValueError).
enum class EnvRule { None, Switch, Exact1, Int, Float, Parse };

// Inside a handler of an engine error: raises the Python exception it stands for, so that
// a module's import fails with the interpreter's own error.
[[noreturn]] void raise_engine_error();

template <class S>
class Settings {
 public:
  using Member = std::variant<bool S::*, int S::*, long long S::*, double S::*, std::string S::*,
                              StrList S::*, DblList S::*, std::optional<double> S::*,
                              std::optional<long long> S::*, IntTuple S::*>;
  struct Env {
    const char* var = nullptr;
    EnvRule rule = EnvRule::None;
    void (*parse)(S& s, const std::optional<std::string>& text) = nullptr;
  };
  struct Field {
    const char* name;
    Member member;
    Env env = {};
  };

  Settings(std::initializer_list<Field> fields) : fields_(fields) {}

  // The defaults of S with every field's environment rule applied, then Check()ed when S
  // has one: the values a module defines at import.
  S from_env() const {
    S s{};
    for (const Field& f : fields_) {
      if (f.env.rule == EnvRule::None) continue;
      std::visit([&](auto ptr) { apply_env(f.env, s, s.*ptr); }, f.member);
    }
    check(s);
    return s;
  }

  // Defines the fields [from, to) of the table (by position), for modules that put
  // something else between their settings.
  void define(nb::module_& m, const S& values, size_t from, size_t to) {
    module_ = m;
    for (size_t i = from; i < to && i < fields_.size(); ++i) {
      const Field& f = fields_[i];
      std::visit([&](auto ptr) { m.attr(f.name) = to_py(values.*ptr); }, f.member);
    }
  }
  size_t index(const char* name) const {
    for (size_t i = 0; i < fields_.size(); ++i)
      if (std::string(fields_[i].name) == name) return i;
    return fields_.size();
  }
  size_t size() const { return fields_.size(); }

// GCC 12 warns on every variant alternative the visitor instantiates, not only the one
// a field holds.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
  void define(nb::module_& m, const S& values) {
    module_ = m;
    for (const Field& f : fields_)
      std::visit([&](auto ptr) { m.attr(f.name) = to_py(values.*ptr); }, f.member);
  }
#pragma GCC diagnostic pop

  // Check()ed when S has one.
  S read() const { return read_from(module_); }
  // The same fields as another module holds them now: the bindings that run a sibling
  // module's engine read that module's constants through its table.
  // Unchecked with `checked` false, for a module whose constants are checked where they
  // are used.
  S read_from(nb::handle m, bool checked = true) const {
    S s{};
    for (const Field& f : fields_) {
      nb::object v = getattr(m, f.name);
      std::visit([&](auto ptr) { from_py(v, s.*ptr, f.name); }, f.member);
    }
    if (checked) check(s);
    return s;
  }
  // The same, unchecked, a field the module lacks or holds as None at its default.
  S read_given(nb::handle m) const {
    S s{};
    for (const Field& f : fields_) {
      nb::object v = getattr(m, f.name, nb::none());
      if (!v.is_none()) std::visit([&](auto ptr) { from_py(v, s.*ptr, f.name); }, f.member);
    }
    return s;
  }

  nb::handle module() const { return module_; }

 private:
  static nb::object to_py(bool v) { return nb::bool_(v); }
  static nb::object to_py(int v) { return nb::int_(v); }
  static nb::object to_py(long long v) { return nb::int_(v); }
  static nb::object to_py(double v) { return nb::float_(v); }
  static nb::object to_py(const std::string& v) { return nb::str(v.c_str(), v.size()); }
  static nb::object to_py(const StrList& v) { return nb::cast(v); }
  static nb::object to_py(const DblList& v) { return nb::cast(v); }
  static nb::object to_py(const IntTuple& v) {
    nb::list l;
    for (long long x : v) l.append(x);
    return nb::tuple(l);
  }
  template <class T>
  static nb::object to_py(const std::optional<T>& v) {
    return v ? to_py(*v) : nb::none();
  }

  static void from_py(nb::handle v, bool& out, const char*) {
    int t = PyObject_IsTrue(v.ptr());
    if (t < 0) throw nb::python_error();
    out = t == 1;
  }
  static void from_py(nb::handle v, int& out, const char* n) { out = (int)as_int(v, n); }
  static void from_py(nb::handle v, long long& out, const char* n) { out = as_int(v, n); }
  static void from_py(nb::handle v, double& out, const char* n) { out = as_float(v, n); }
  static void from_py(nb::handle v, std::string& out, const char*) {
    out = nb::cast<std::string>(nb::str(v));
  }
  static void from_py(nb::handle v, StrList& out, const char*) {
    out.clear();
    for (nb::handle x : v) out.push_back(nb::cast<std::string>(nb::str(x)));
  }
  static void from_py(nb::handle v, DblList& out, const char* n) {
    out.clear();
    for (nb::handle x : v) out.push_back(as_float(x, n));
  }
  static void from_py(nb::handle v, IntTuple& out, const char* n) {
    out.clear();
    for (nb::handle x : v) out.push_back(as_int(x, n));
  }
  template <class T>
  static void from_py(nb::handle v, std::optional<T>& out, const char* n) {
    if (v.is_none()) {
      out.reset();
      return;
    }
    T t{};
    from_py(v, t, n);
    out = t;
  }

  static long long as_int(nb::handle v, const char* name);
  static double as_float(nb::handle v, const char* name);

  static void check(const S& s) {
    if constexpr (requires { s.Check(); }) s.Check();
  }
  template <class T>
  static void apply_env(const Env& e, S& s, T& out) {
    const std::optional<std::string> text = env_text(e.var);
    if (e.rule == EnvRule::Parse) {
      try {
        e.parse(s, text);
      } catch (const ValueError&) {
        raise_engine_error();
      }
      return;
    }
    if constexpr (std::is_same_v<T, bool>) {
      if (e.rule == EnvRule::Switch) out = env_switch(e.var, out);
      if (e.rule == EnvRule::Exact1) out = env_switch_exact1(e.var, out);
    } else if constexpr (std::is_same_v<T, long long> || std::is_same_v<T, int>) {
      if (e.rule == EnvRule::Int) out = (T)env_int(e.var, out);
    } else if constexpr (std::is_same_v<T, double>) {
      if (e.rule == EnvRule::Float) out = env_float(e.var, out);
    }
  }

  std::vector<Field> fields_;
  nb::handle module_;
};

// Python's own conversions of one value: bool(x), float(x), operator.index(x) and str(x)
// as UTF-8; a Python error raised by them comes back to the caller unchanged.
bool py_truth(nb::handle x);
std::string str_text(nb::handle x);
double py_float(nb::handle x);
long long py_index(nb::handle x);
// The numpy module.
inline nb::object numpy() { return nb::module_::import_("numpy"); }
// A UTF-8 text as a Python str.
inline nb::str str_py(const std::string& s) { return nb::str(s.c_str(), s.size()); }

long long settings_int(nb::handle v, const char* name);
double settings_float(nb::handle v, const char* name);
template <class S>
long long Settings<S>::as_int(nb::handle v, const char* name) {
  return settings_int(v, name);
}
template <class S>
double Settings<S>::as_float(nb::handle v, const char* name) {
  return settings_float(v, name);
}

// ---------------------------------------------------------------- host callables
// Wrapped so that the engine may copy and call them from any thread: a call takes the
// interpreter lock only for its duration, and a Python exception raised by the host
// comes back to the caller unchanged.

// The interpreter's print as it stands now, and `progress` itself unless it is None.
nb::object print_fn();
nb::object progress_or_print(nb::handle progress);
// os.cpu_count(), 0 when the interpreter does not know it.
long long cpu_count();

// None gives the interpreter's print, looked up at each call (so a redirected
// sys.stdout is honoured).
Progress progress_fn(nb::handle cb);
ProgressPct progress_pct_fn(nb::handle cb);
// None gives a cancel that always answers no.
Cancel cancel_fn(nb::handle cb);
// A host callable taking the fraction done (0..1) as a float; an empty function for
// None, for the operations whose progress is optional.
std::function<void(double)> fraction_fn(nb::handle cb);

// A shared, thread-safe owner of a Python object (released under the interpreter lock).
class PyRef {
 public:
  PyRef() = default;
  explicit PyRef(nb::handle h);
  nb::handle get() const { return p_ ? nb::handle(p_.get()) : nb::handle(); }
  explicit operator bool() const { return static_cast<bool>(p_); }

 private:
  std::shared_ptr<PyObject> p_;
};

// A Python object as an opaque handle the engine keeps (None: a null one), and the object
// of such a handle (None for a null one). The handle drops its reference under the
// interpreter lock, from any thread.
std::shared_ptr<void> opaque(nb::handle o);
nb::object from_opaque(const std::shared_ptr<const void>& p);

// Runs engine work without the interpreter lock.
template <class F>
decltype(auto) nogil(F&& f) {
  nb::gil_scoped_release release;
  return std::forward<F>(f)();
}

// ---------------------------------------------------------------- records
// A plain Python class (bases: object only, no docstring, no class attributes) whose
// instances take any attribute: Meta, Cam, Fennik, View ...
nb::object make_record_class(nb::module_& m, const char* name);
// A function object that takes attributes (for diagnostics left on a function, such as
// `bundle_adjust.last_hctl`): wraps an already defined module function `name`.
nb::object attr_function(nb::module_& m, const char* name);

// ---------------------------------------------------------------- results
nb::object fact_to_py(const FactValue& v);
// Replaces the contents of `target` with the facts, in their order.
void copy_facts(const Facts& facts, nb::dict target, bool clear_first = false);
// A dictionary of plain values as facts, in its order: None, truth values, ints, anything
// float() takes as a number, and anything else (or a number float() refuses) as its text.
Facts flat_facts(nb::handle dict);

// ---------------------------------------------------------------- arrays
// A cv::Mat view of a C-contiguous numpy array (2-D, or 3-D with channels last); no copy,
// so the array must outlive the view. Other layouts raise TypeError.
// Accepts uint8, int8, uint16, int16, int32, float32 and float64.
cv::Mat mat_view(nb::handle array);
// A numpy array that owns (shares) the matrix's buffer; continuous mats are not copied.
nb::object mat_to_numpy(cv::Mat m);
// A numpy array that takes over a vector's storage.
template <class T>
nb::object vec_to_numpy(std::vector<T>&& v, std::initializer_list<size_t> shape) {
  auto* heap = new std::vector<T>(std::move(v));
  nb::capsule owner(heap, [](void* p) noexcept { delete static_cast<std::vector<T>*>(p); });
  std::vector<size_t> shp(shape);
  return nb::cast(nb::ndarray<nb::numpy, T>(heap->data(), shp.size(), shp.data(), owner));
}

}  // namespace velmora::glue
