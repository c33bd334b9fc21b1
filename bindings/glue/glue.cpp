/*
 * Carries values, callables and errors between Python and the engine. An engine exception becomes
 * a Python one in a single translator, which init_module registers with nanobind and
 * raise_engine_error calls directly when an environment numeral is bad. Host callables are held in
 * a PyRef and called under the interpreter lock, so engine threads may run, copy or drop them.
 * Images come in as views of the caller's array and go out as arrays that share a matrix's buffer.
 */
#include "glue/glue.hpp"
#include "glue/host.hpp"

#include "base/environment.hpp"
#include "base/once.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace velmora::glue {

namespace {

nb::object builtins() { return nb::module_::import_("builtins"); }

// Raises brasken's Cancelled, the one class every module shares.
void raise_cancelled() {
  PyObject* mod = PyImport_ImportModule("velmora.photo.brasken");
  if (mod) {
    PyObject* cls = PyObject_GetAttrString(mod, "Cancelled");
    Py_DECREF(mod);
    if (cls) {
      PyErr_SetNone(cls);
      Py_DECREF(cls);
      return;
    }
  }
  // brasken itself could not be loaded: the cancellation must still end the run.
  PyErr_Clear();
  PyErr_SetString(PyExc_RuntimeError, "cancelled");
}

void raise_oserror(const OSError& e) {
  PyObject* args = e.filename.empty() ? Py_BuildValue("(is)", e.errnum, std::strerror(e.errnum))
                                      : Py_BuildValue("(iss)", e.errnum, std::strerror(e.errnum),
                                                      e.filename.c_str());
  if (!args) return;
  // The tuple serves as the constructor's arguments, so Python picks the subclass by number:
  // ENOENT reaches the host as FileNotFoundError.
  PyErr_SetObject(PyExc_OSError, args);
  Py_DECREF(args);
}

// The first matching handler wins, so the general Error comes after the specific kinds, and the
// two Host types, which carry a Python error to restore, come first. An exception that matches no
// handler leaves by the rethrow, and nanobind tries the next translator.
void translate(const std::exception_ptr& p, void*) {
  try {
    std::rethrow_exception(p);
  } catch (HostCancelled& e) {
    e.error.restore();
  } catch (HostOSError& e) {
    e.error.restore();
  } catch (const Cancelled&) {
    raise_cancelled();
  } catch (const OSError& e) {
    raise_oserror(e);
  } catch (const ValueError& e) {
    PyErr_SetString(PyExc_ValueError, e.what());
  } catch (const TypeError& e) {
    PyErr_SetString(PyExc_TypeError, e.what());
  } catch (const MemoryError& e) {
    PyErr_SetString(PyExc_MemoryError, e.what());
  } catch (const PermissionError& e) {
    PyErr_SetString(PyExc_PermissionError, e.what());
  } catch (const IndexError& e) {
    PyErr_SetString(PyExc_IndexError, e.what());
  } catch (const KeyError& e) {
    PyErr_SetString(PyExc_KeyError, e.what());
  } catch (const ZeroDivisionError& e) {
    PyErr_SetString(PyExc_ZeroDivisionError, e.what());
  } catch (const OverflowError& e) {
    PyErr_SetString(PyExc_OverflowError, e.what());
  } catch (const NotImplementedError& e) {
    PyErr_SetString(PyExc_NotImplementedError, e.what());
  } catch (const RuntimeError& e) {
    PyErr_SetString(PyExc_RuntimeError, e.what());
  } catch (const Error& e) {
    PyErr_SetString(PyExc_RuntimeError, e.what());
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  }
}

}  // namespace

void init_module(nb::module_& m) {
  // Translators are process-wide and the latest registered is tried first: install the
  // general one once, so that a module's own exception classes (registered after it)
  // keep precedence whatever the import order.
  if (first_time("glue.translate")) nb::register_exception_translator(translate, nullptr);
}

nb::object bind_import(nb::module_& m, const char* attr, const char* module_name) {
  nb::object mod = nb::module_::import_(module_name);
  m.attr(attr) = mod;
  return mod;
}

void bind_cli(nb::module_& m, const char* cli_module) {
  m.def(
      "main",
      [mod = nb::handle(m), cli_module](nb::handle argv) {
        // cli_module is imported at the call, not at load. The captured handle holds no reference
        // to the module, which itself owns this function, so the two form no reference cycle.
        return nb::module_::import_(cli_module).attr("main")(argv, nb::arg("module") = mod);
      },
      nb::arg("argv").none() = nb::none());
}

// ---------------------------------------------------------------- environment

bool env_switch(const char* name, bool dflt) { return velmora::env_switch(env_text(name), dflt); }

bool env_switch_exact1(const char* name, bool dflt) {
  return velmora::env_exact1(env_text(name), dflt);
}

[[noreturn]] void raise_engine_error() {
  // Needs an exception being handled, since rethrowing a null pointer is undefined. translate sets
  // the Python error, and python_error then takes it over from the interpreter.
  translate(std::current_exception(), nullptr);
  throw nb::python_error();
}

namespace {

// int()'s digit limit in this interpreter; only a text longer than the smallest limit
// the interpreter allows (640 digits) can reach it.
long long int_max_digits(const std::optional<std::string>& t) {
  if (!t || t->size() <= 640) return 0;
  return nb::cast<long long>(nb::module_::import_("sys").attr("get_int_max_str_digits")());
}

}  // namespace

long long env_int(const char* name, long long dflt) {
  const std::optional<std::string> t = env_text(name);
  const long long limit = int_max_digits(t);
  try {
    return velmora::env_int(t, dflt, limit);
  } catch (const Error&) {
    raise_engine_error();
  }
}

double env_float(const char* name, double dflt) {
  try {
    return velmora::env_float(env_text(name), dflt);
  } catch (const Error&) {
    raise_engine_error();
  }
}

// ---------------------------------------------------------------- settings

std::string str_text(nb::handle x) {
  nb::object s = nb::steal(PyObject_Str(x.ptr()));
  if (!s.is_valid()) throw nb::python_error();
  Py_ssize_t n = 0;
  const char* c = PyUnicode_AsUTF8AndSize(s.ptr(), &n);
  if (!c) throw nb::python_error();
  // The bytes belong to s, so they are copied while it lives, and the length keeps any embedded
  // null characters.
  return std::string(c, (size_t)n);
}

bool py_truth(nb::handle x) {
  const int t = PyObject_IsTrue(x.ptr());
  if (t < 0) throw nb::python_error();
  return t == 1;
}

double py_float(nb::handle x) {
  PyObject* f = PyNumber_Float(x.ptr());
  if (!f) throw nb::python_error();
  // f is a true float by now, so -1.0 needs no error check. PyNumber_Float also parses text: the
  // string "1.5" gives 1.5.
  const double v = PyFloat_AsDouble(f);
  Py_DECREF(f);
  return v;
}

long long py_index(nb::handle x) {
  PyObject* i = PyNumber_Index(x.ptr());
  if (!i) throw nb::python_error();
  const long long v = PyLong_AsLongLong(i);
  Py_DECREF(i);
  if (v == -1 && PyErr_Occurred()) throw nb::python_error();
  return v;
}

// A float with a whole value passes as an integer: 3.0 gives 3. 3.5 goes on to PyNumber_Index,
// which refuses floats, and ends as TypeError.
long long settings_int(nb::handle v, const char* name) {
  if (PyFloat_Check(v.ptr())) {
    double d = PyFloat_AsDouble(v.ptr());
    if (d == (double)(long long)d) return (long long)d;
  }
  PyObject* idx = PyNumber_Index(v.ptr());
  if (!idx) {
    PyErr_Clear();
    throw TypeError(std::string(name) + " must be an integer");
  }
  long long out = PyLong_AsLongLong(idx);
  Py_DECREF(idx);
  if (out == -1 && PyErr_Occurred()) throw nb::python_error();
  return out;
}

double settings_float(nb::handle v, const char* name) {
  // Unlike py_float this refuses text, so the string "0.5" ends as TypeError. A real -1.0 passes,
  // because no error is pending then.
  double d = PyFloat_AsDouble(v.ptr());
  if (d == -1.0 && PyErr_Occurred()) {
    PyErr_Clear();
    throw TypeError(std::string(name) + " must be a number");
  }
  return d;
}

// ---------------------------------------------------------------- host callables

PyRef::PyRef(nb::handle h) {
  PyObject* o = h.ptr();
  Py_XINCREF(o);
  // Copies of a PyRef share this single reference through the C++ count, so copying one needs no
  // interpreter lock; the lock is taken when the last owner goes.
  p_ = std::shared_ptr<PyObject>(o, [](PyObject* obj) {
    // After the interpreter has shut down there is no lock to take, so the object is left as it
    // is.
    if (!obj || !Py_IsInitialized()) return;
    nb::gil_scoped_acquire gil;
    Py_DECREF(obj);
  });
}

std::shared_ptr<void> opaque(nb::handle o) {
  if (o.is_none()) return nullptr;
  return std::make_shared<PyRef>(o);
}

// Takes handles made by opaque: the pointer is read as a PyRef without a check.
nb::object from_opaque(const std::shared_ptr<const void>& p) {
  return p ? nb::borrow(static_cast<const PyRef*>(p.get())->get()) : nb::none();
}

nb::object print_fn() { return builtins().attr("print"); }

nb::object progress_or_print(nb::handle progress) {
  return progress.is_none() ? print_fn() : nb::borrow(progress);
}

long long cpu_count() {
  nb::object n = nb::module_::import_("os").attr("cpu_count")();
  return n.is_none() ? 0 : nb::cast<long long>(n);
}

Progress progress_fn(nb::handle cb) {
  if (!cb.is_valid() || cb.is_none()) {
    return [](const std::string& line) {
      nb::gil_scoped_acquire gil;
      builtins().attr("print")(nb::str(line.c_str(), line.size()));
    };
  }
  PyRef ref(cb);
  // Captures a PyRef, not an nb::object, because the engine may copy or destroy the function while
  // it does not hold the interpreter lock.
  return [ref](const std::string& line) {
    nb::gil_scoped_acquire gil;
    ref.get()(nb::str(line.c_str(), line.size()));
  };
}

ProgressPct progress_pct_fn(nb::handle cb) {
  if (!cb.is_valid() || cb.is_none()) {
    return [](double pct, const std::string& line) {
      nb::gil_scoped_acquire gil;
      builtins().attr("print")(pct, nb::str(line.c_str(), line.size()));
    };
  }
  PyRef ref(cb);
  return [ref](double pct, const std::string& line) {
    nb::gil_scoped_acquire gil;
    ref.get()(pct, nb::str(line.c_str(), line.size()));
  };
}

std::function<void(double)> fraction_fn(nb::handle cb) {
  if (!cb.is_valid() || cb.is_none()) return {};
  PyRef ref(cb);
  return [ref](double f) {
    nb::gil_scoped_acquire gil;
    ref.get()(nb::float_(f));
  };
}

Cancel cancel_fn(nb::handle cb) {
  if (!cb.is_valid() || cb.is_none()) return [] { return false; };
  PyRef ref(cb);
  return [ref] {
    nb::gil_scoped_acquire gil;
    // Declared after the lock guard and so destroyed before it: the result is released while the
    // lock is still held.
    nb::object r = ref.get()();
    int t = PyObject_IsTrue(r.ptr());
    if (t < 0) throw nb::python_error();
    return t == 1;
  };
}

// ---------------------------------------------------------------- records

nb::object make_record_class(nb::module_& m, const char* name) {
  nb::dict ns;
  // Without this entry type() would take __module__ from whatever Python frame is running, such as
  // the importer's.
  ns["__module__"] = m.attr("__name__");
  ns["__qualname__"] = nb::str(name);
  nb::object cls =
      builtins().attr("type")(nb::str(name), nb::make_tuple(builtins().attr("object")), ns);
  m.attr(name) = cls;
  return cls;
}

nb::object attr_function(nb::module_& m, const char* name) {
  nb::object native = m.attr(name);
  nb::dict scope;
  scope["_impl"] = native;
  // name is pasted into source text, so it must be a valid Python identifier. scope becomes the
  // new function's globals, which is where it finds _impl at each call.
  std::string src =
      std::string("def ") + name + "(*args, **kwargs):\n    return _impl(*args, **kwargs)\n";
  builtins().attr("exec")(nb::str(src.c_str()), scope);
  nb::object fn = scope[name];
  fn.attr("__module__") = m.attr("__name__");
  fn.attr("__doc__") = nb::getattr(native, "__doc__", nb::none());
  fn.attr("__wrapped__") = native;
  m.attr(name) = fn;
  return fn;
}

// ---------------------------------------------------------------- results

nb::object fact_to_py(const FactValue& v) {
  return std::visit(
      [](const auto& x) -> nb::object {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate>)
          return nb::none();
        else if constexpr (std::is_same_v<T, bool>)
          return nb::bool_(x);
        else if constexpr (std::is_same_v<T, long long>)
          return nb::int_(x);
        else if constexpr (std::is_same_v<T, double>)
          return nb::float_(x);
        else if constexpr (std::is_same_v<T, std::string>)
          return nb::str(x.c_str(), x.size());
        else
          return nb::cast(x);
      },
      v);
}

void copy_facts(const Facts& facts, nb::dict target, bool clear_first) {
  // Without clear_first the old entries stay: a key already there takes the new value in its old
  // place, and new keys go to the end.
  if (clear_first) target.clear();
  for (const auto& [k, v] : facts.items()) target[nb::str(k.c_str(), k.size())] = fact_to_py(v);
}

Facts flat_facts(nb::handle d) {
  Facts f;
  for (auto [k, v] : nb::borrow<nb::dict>(d)) {
    const std::string key = str_text(k);
    // The order matters: bool is a subclass of int in Python, so True has to be caught ahead of
    // the int test or it would be stored as 1.
    if (v.is_none())
      f.set(key, std::monostate{});
    else if (PyBool_Check(v.ptr()))
      f.set(key, v.ptr() == Py_True);
    else if (PyLong_Check(v.ptr()))
      f.set(key, py_index(v));
    else if (PyFloat_Check(v.ptr()) || nb::hasattr(v, "__float__"))
      try {
        f.set(key, py_float(v));
      } catch (nb::python_error&) {
        // An object may have __float__ and still refuse, as a numpy array of two elements does;
        // its text is stored instead.
        f.set(key, str_text(v));
      }
    else
      f.set(key, str_text(v));
  }
  return f;
}

// ---------------------------------------------------------------- arrays

namespace {

int cv_depth(const nb::dlpack::dtype& dt) {
  using nb::dlpack::dtype_code;
  if (dt.lanes != 1) return -1;
  if (dt.code == (uint8_t)dtype_code::UInt && dt.bits == 8) return CV_8U;
  if (dt.code == (uint8_t)dtype_code::Int && dt.bits == 8) return CV_8S;
  if (dt.code == (uint8_t)dtype_code::UInt && dt.bits == 16) return CV_16U;
  if (dt.code == (uint8_t)dtype_code::Int && dt.bits == 16) return CV_16S;
  if (dt.code == (uint8_t)dtype_code::Int && dt.bits == 32) return CV_32S;
  if (dt.code == (uint8_t)dtype_code::Float && dt.bits == 32) return CV_32F;
  if (dt.code == (uint8_t)dtype_code::Float && dt.bits == 64) return CV_64F;
  return -1;
}

nb::dlpack::dtype np_dtype(int depth) {
  switch (depth) {
    case CV_8U:
      return nb::dtype<uint8_t>();
    case CV_8S:
      return nb::dtype<int8_t>();
    case CV_16U:
      return nb::dtype<uint16_t>();
    case CV_16S:
      return nb::dtype<int16_t>();
    case CV_32S:
      return nb::dtype<int32_t>();
    case CV_32F:
      return nb::dtype<float>();
    case CV_64F:
      return nb::dtype<double>();
  }
  throw TypeError("unsupported image element type");
}

}  // namespace

cv::Mat mat_view(nb::handle array) {
  nb::ndarray<nb::c_contig, nb::device::cpu> a;
  // With conversion on, nanobind could make a temporary copy, and the view would point into memory
  // freed on return.
  if (!nb::try_cast(array, a, /*convert=*/false))
    throw TypeError("expected a C-contiguous numpy array");
  int depth = cv_depth(a.dtype());
  if (depth < 0) throw TypeError("unsupported array element type");
  if (a.ndim() == 2)
    return cv::Mat((int)a.shape(0), (int)a.shape(1), CV_MAKETYPE(depth, 1), a.data());
  // Shape (480, 640, 3) becomes 480 rows by 640 columns of 3 channels. The Mat type cannot encode
  // more than CV_CN_MAX channels, so such arrays get the ValueError.
  if (a.ndim() == 3 && a.shape(2) <= CV_CN_MAX)
    return cv::Mat((int)a.shape(0), (int)a.shape(1), CV_MAKETYPE(depth, (int)a.shape(2)), a.data());
  throw ValueError("expected a 2-D array or a 3-D array with channels last");
}

nb::object mat_to_numpy(cv::Mat m) {
  // No strides are passed below, so numpy takes the rows as packed; a cut-out of a larger matrix
  // has gaps between rows and is copied first.
  if (!m.isContinuous()) m = m.clone();
  // This header keeps the counted buffer until numpy drops the capsule. If m merely views outside
  // memory, it owns nothing, and that memory must outlive the array.
  auto* heap = new cv::Mat(m);
  nb::capsule owner(heap, [](void* p) noexcept { delete static_cast<cv::Mat*>(p); });
  size_t shape[3] = {(size_t)heap->rows, (size_t)heap->cols, (size_t)heap->channels()};
  // One channel gives a 2-D array, so an (h, w, 1) array sent through mat_view comes back as (h,
  // w).
  size_t ndim = heap->channels() == 1 ? 2 : 3;
  return nb::cast(
      nb::ndarray<nb::numpy>(heap->data, ndim, shape, owner, nullptr, np_dtype(heap->depth())));
}

}  // namespace velmora::glue
