/*
 * Translates between the engine's C++ interfaces and Python objects supplied by the host. Calls go
 * out through the random, checkpoint, progress and cancel wrappers, which turn arguments into
 * Python values and results back into engine types. Two converter pairs serve them: one for
 * fingerprint values, strict about types, and one for run facts, which falls back to text. Python
 * exceptions travel as nb::python_error unless a wrapper maps them to an engine error. PyHost owns
 * the generator and checkpoint wrappers and hands out pointers to them, so it must outlive the
 * Host it fills.
 */
#include "glue/host.hpp"

#include <cerrno>

#include "glue/npy.hpp"

namespace velmora::glue {

namespace {
using namespace nb::literals;

nb::object json() { return nb::module_::import_("json"); }

// Runs `f`, a write of the checkpoint object or its module: an OSError becomes
// HostOSError, so that the engine may take the write as best-effort.
template <class F>
void checkpoint_write(F&& f) {
  try {
    std::forward<F>(f)();
  } catch (nb::python_error& e) {
    // Moving the exception keeps its Python type, value and traceback for the caller; other Python
    // errors go on unchanged.
    if (e.matches(PyExc_OSError)) throw HostOSError(std::move(e));
    throw;
  }
}

}  // namespace

// Subclasses of the host's class match too. Needs the interpreter lock, which host_call takes
// before asking.
bool is_cancelled(nb::python_error& e) {
  nb::object cls = nb::module_::import_("velmora.photo.brasken").attr("Cancelled");
  return e.matches(cls);
}

std::atomic<long long>& service_calls() { return host_service_calls(); }

// ---------------------------------------------------------------- fingerprint values

FpValue fp_of(nb::handle v) {
  if (v.is_none()) return FpValue::none();
  // Must come before the integer test: a Python bool is also an int, so True would otherwise be
  // fingerprinted as 1.
  if (PyBool_Check(v.ptr())) return FpValue::boolean(v.ptr() == Py_True);
  // An int outside the long long range makes the cast throw; it does not wrap.
  if (PyLong_Check(v.ptr())) return FpValue::integer(nb::cast<long long>(v));
  if (PyFloat_Check(v.ptr())) return FpValue::real(PyFloat_AsDouble(v.ptr()));
  if (PyUnicode_Check(v.ptr())) return FpValue::text(nb::cast<std::string>(v));
  // The two sequence kinds stay distinct at every depth: (1, [2]) becomes a tuple holding the
  // integer 1 and a list holding 2.
  if (PyList_Check(v.ptr()) || PyTuple_Check(v.ptr())) {
    std::vector<FpValue> items;
    for (nb::handle x : v) items.push_back(fp_of(x));
    return PyList_Check(v.ptr()) ? FpValue::list(std::move(items))
                                 : FpValue::tuple(std::move(items));
  }
  // A numpy int64 ends here, since it is no Python int, while a numpy float64 passes as a float
  // above.
  throw TypeError(std::string("digest: no fingerprint for a value of type ") +
                  nb::cast<std::string>(nb::str(v.type().attr("__name__"))));
}

// Inverse of fp_of, so that a digest is taken over the same Python types the value came from.
nb::object fp_to_py(const FpValue& v) {
  using K = FpValue::Kind;
  switch (v.kind) {
    case K::None:
      return nb::none();
    case K::Bool:
      return nb::bool_(v.b);
    case K::Int:
      return nb::int_(v.i);
    case K::Float:
      return nb::float_(v.f);
    case K::Text:
      return str_py(v.s);
    case K::List:
    case K::Tuple: {
      // Filled as a list first, because a tuple cannot grow; the copy to a tuple comes last.
      nb::list l;
      for (const FpValue& x : v.items) l.append(fp_to_py(x));
      if (v.kind == K::List) return l;
      return nb::tuple(l);
    }
  }
  return nb::none();
}

// ---------------------------------------------------------------- random

std::vector<std::int64_t> PyRandom::choice(std::int64_t n, std::int64_t size) {
  nb::gil_scoped_acquire gil;
  // Without replacement the indices are distinct: choice(10, 3) gives three different values from
  // 0 to 9, and numpy raises when size exceeds n.
  nb::object v = gen_.get().attr("choice")(n, "size"_a = size, "replace"_a = false);
  // Fixes element type and memory layout, which the typed cast below demands. The values are
  // copied into the vector while the array is still alive.
  nb::object arr = nb::module_::import_("numpy").attr("ascontiguousarray")(v, "dtype"_a = "int64");
  auto a = nb::cast<nb::ndarray<const std::int64_t, nb::c_contig>>(arr);
  return std::vector<std::int64_t>(a.data(), a.data() + a.size());
}

std::vector<double> PyRandom::uniform(std::int64_t n) {
  nb::gil_scoped_acquire gil;
  // Generator.random draws from the half-open range 0 to 1, so 1.0 itself does not occur.
  nb::object v = gen_.get().attr("random")(n);
  nb::object arr =
      nb::module_::import_("numpy").attr("ascontiguousarray")(v, "dtype"_a = "float64");
  auto a = nb::cast<nb::ndarray<const double, nb::c_contig>>(arr);
  return std::vector<double>(a.data(), a.data() + a.size());
}

std::string PyRandom::state() {
  nb::gil_scoped_acquire gil;
  // JSON suits a state made of a dictionary of strings and integers, such as PCG64's; Python's
  // json writes its 128-bit integers in full, so no digit is lost.
  return nb::cast<std::string>(
      json().attr("dumps")(gen_.get().attr("bit_generator").attr("state")));
}

void PyRandom::restore(const std::string& state) {
  nb::gil_scoped_acquire gil;
  // numpy refuses a state of another kind of bit generator; accepts() lets a caller test a state
  // first.
  gen_.get().attr("bit_generator").attr("state") = json().attr("loads")(str_py(state));
}

bool PyRandom::accepts(const std::string& state) {
  nb::gil_scoped_acquire gil;
  try {
    nb::object st = json().attr("loads")(str_py(state));
    // The state names its own bit generator class: "PCG64" leads to numpy.random.PCG64. The trial
    // runs on a fresh instance, so the run's generator does not move. Bad JSON, a missing key, an
    // unknown name and a refused state all give false.
    nb::object bitgen = nb::module_::import_("numpy").attr("random").attr(st["bit_generator"]);
    bitgen().attr("state") = st;
    return true;
  } catch (nb::python_error&) {
    return false;
  }
}

// ---------------------------------------------------------------- checkpoint

bool PyCheckpoint::active() {
  nb::gil_scoped_acquire gil;
  // A host object without this attribute counts as inactive.
  nb::object a = nb::getattr(ck_.get(), "active", nb::bool_(false));
  int t = PyObject_IsTrue(a.ptr());
  // A negative result means that the truth test itself raised; the pending Python error has to be
  // thrown on, not read as a boolean.
  if (t < 0) throw nb::python_error();
  return t == 1;
}

nb::object PyCheckpoint::path_of(const std::string& name) {
  if (by_path_) return ck_.get().attr("path")(str_py(name));
  // Python's own `/` operator, so a pathlib folder works: Path("ck") and "a.npz" give
  // Path("ck/a.npz").
  return nb::module_::import_("operator").attr("truediv")(ck_.get().attr("dir"), str_py(name));
}

std::optional<NpzArchive> PyCheckpoint::load(const std::string& name) {
  nb::gil_scoped_acquire gil;
  // Outside the try on purpose of scope: an error raised by load_npz reaches the caller, while
  // only a failed conversion below is read as an absent archive.
  nb::object z = resume_.get().attr("load_npz")(path_of(name));
  if (z.is_none()) return std::nullopt;
  try {
    return dict_to_npz(z);
  } catch (const Error&) {
    return std::nullopt;
  } catch (nb::python_error&) {
    return std::nullopt;
  }
}

void PyCheckpoint::save(const std::string& name, const NpzArchive& entries) {
  nb::gil_scoped_acquire gil;
  nb::dict d = npz_to_dict(NpzArchive(entries));
  nb::object fn = resume_.get().attr("save_npz");
  // The path is built before checkpoint_write, so an OSError from the host's path lookup is not
  // turned into HostOSError.
  nb::tuple args = nb::make_tuple(path_of(name));
  checkpoint_write([&] {
    // The dictionary is passed as keyword arguments, as in save_npz(path, **entries). A null
    // result is thrown inside the lambda, where checkpoint_write can still map it.
    PyObject* r = PyObject_Call(fn.ptr(), args.ptr(), d.ptr());
    if (!r) throw nb::python_error();
    Py_DECREF(r);
  });
}

void PyCheckpoint::partial(const std::string& stage, long long done, long long total) {
  nb::gil_scoped_acquire gil;
  checkpoint_write([&] { ck_.get().attr("partial")(str_py(stage), done, total); });
}

void PyCheckpoint::done(const std::string& stage, const std::optional<std::string>& key) {
  nb::gil_scoped_acquire gil;
  checkpoint_write([&] {
    // Without a key the argument is left out, not passed as None, so the host method's own default
    // applies.
    if (key)
      ck_.get().attr("done")(str_py(stage), str_py(*key));
    else
      ck_.get().attr("done")(str_py(stage));
  });
}

bool PyCheckpoint::is_done(const std::string& stage, const std::optional<std::string>& key) {
  nb::gil_scoped_acquire gil;
  nb::object fn = nb::getattr(ck_.get(), "is_done", nb::none());
  // A host object that cannot tell is taken to have finished nothing.
  if (fn.is_none()) return false;
  return py_truth(key ? fn(str_py(stage), str_py(*key)) : fn(str_py(stage)));
}

std::string PyCheckpoint::digest(const std::vector<FpValue>& values) {
  nb::gil_scoped_acquire gil;
  nb::list args;
  for (const FpValue& v : values) args.append(fp_to_py(v));
  nb::object fn = resume_.get().attr("digest");
  // The tuple is spread into positional arguments, one for each value. The call returns a new
  // reference, which `out` takes over.
  PyObject* r = PyObject_CallObject(fn.ptr(), nb::tuple(args).ptr());
  if (!r) throw nb::python_error();
  nb::object out = nb::steal(r);
  return nb::cast<std::string>(nb::str(out));
}

FpValue PyCheckpoint::file_key(const std::string& path) {
  nb::gil_scoped_acquire gil;
  // The host's key must consist of types fp_of knows; anything else raises TypeError.
  return fp_of(resume_.get().attr("file_key")(str_py(path)));
}

void PyCheckpoint::clear() {
  nb::gil_scoped_acquire gil;
  ck_.get().attr("clear")();
}

// ---------------------------------------------------------------- run facts

nb::object fact_py(const Fact& f, bool inner, bool tuples) {
  switch (f.type()) {
    case Fact::value_t::null:
      return nb::none();
    case Fact::value_t::boolean:
      return nb::bool_(f.get<bool>());
    case Fact::value_t::number_integer:
      return nb::int_(f.get<long long>());
    // Kept apart from signed numbers so that values above the long long maximum survive.
    case Fact::value_t::number_unsigned:
      return nb::int_(f.get<unsigned long long>());
    case Fact::value_t::number_float:
      return nb::float_(f.get<double>());
    case Fact::value_t::string:
      return str_py(f.get_ref<const std::string&>());
    case Fact::value_t::array: {
      nb::list l;
      for (const auto& x : f) l.append(fact_py(x, true, tuples));
      // [[1, 2], [3, 4]] becomes [(1, 2), (3, 4)]: the outermost array has `inner` false and stays
      // a list.
      if (inner && tuples) return nb::tuple(l);
      return l;
    }
    case Fact::value_t::object: {
      nb::dict d;
      // Resets `inner`, so an array directly under a key is a list even when its dictionary sits
      // in an array.
      for (auto it = f.begin(); it != f.end(); ++it) d[str_py(it.key())] = fact_py(it.value(), false, tuples);
      return d;
    }
    default:
      return nb::none();
  }
}

Fact py_fact(nb::handle v) {
  if (v.is_none()) return nullptr;
  // Before the integer test, for the same reason as in fp_of.
  if (PyBool_Check(v.ptr())) return py_truth(v);
  if (PyLong_Check(v.ptr())) return nb::cast<long long>(v);
  if (PyFloat_Check(v.ptr())) return py_float(v);
  if (PyUnicode_Check(v.ptr())) return nb::cast<std::string>(v);
  if (PyDict_Check(v.ptr())) {
    Fact d = Fact::object();
    // Keys are stored by their text, so 1 and "1" fall together and the later one wins.
    for (auto [k, x] : nb::borrow<nb::dict>(v)) d[nb::cast<std::string>(nb::str(k))] = py_fact(x);
    return d;
  }
  if (PyList_Check(v.ptr()) || PyTuple_Check(v.ptr())) {
    Fact a = Fact::array();
    for (nb::handle x : v) a.push_back(py_fact(x));
    return a;
  }
  // item() turns a numpy scalar into a plain value, which goes through the tests again: int64(7)
  // comes back as 7. An array of several elements makes item() raise.
  if (nb::hasattr(v, "item") && nb::hasattr(v, "dtype")) return py_fact(v.attr("item")());
  return nb::cast<std::string>(nb::str(v));
}

nb::object PyFacts::dict() const { return module_.get().attr(name_.c_str()); }

void PyFacts::set_fact(const std::string& key, const Fact& value) {
  nb::gil_scoped_acquire gil;
  dict()[str_py(key)] = fact_py(value);
}

void PyFacts::erase(const std::string& key) {
  nb::gil_scoped_acquire gil;
  // The None default makes removing an absent key harmless instead of a KeyError.
  dict().attr("pop")(str_py(key), nb::none());
}

std::optional<Fact> PyFacts::get(const std::string& key) {
  nb::gil_scoped_acquire gil;
  nb::object d = dict();
  nb::object k = str_py(key);
  // Asked first to tell a missing key (nullopt) from a key that holds None (a null fact).
  if (!nb::cast<bool>(d.attr("__contains__")(k))) return std::nullopt;
  return py_fact(d[k]);
}

void publish_facts(const FactJournal& journal, nb::handle dict) {
  for (const auto& e : journal.entries()) {
    // Entries are applied in journal order; one without a value stands for a removal.
    if (e.value)
      dict[str_py(e.key)] = fact_py(*e.value);
    else
      dict.attr("pop")(str_py(e.key), nb::none());
  }
}

// ---------------------------------------------------------------- host

PyHost::PyHost(nb::handle progress, nb::handle cancel, nb::handle generator, nb::handle ck,
               nb::handle resume)
    : progress_(progress), cancel_(cancel), ck_(ck), random_(generator) {
  // With None or a null handle this stays empty, and checkpoint() then gives the engine a null
  // pointer.
  if (ck.is_valid() && !ck.is_none()) checkpoint_.emplace(ck, resume);
}

void PyHost::fill(Host& h) {
  Progress p = progress_fn(progress_.get());
  h.progress = [p](const std::string& line) { host_call([&] { p(line); }); };
  // Without a cancel callable, h.cancel is left as it was.
  if (cancel_.get().is_valid() && !cancel_.get().is_none()) {
    Cancel c = cancel_fn(cancel_.get());
    h.cancel = [c] { return host_call([&] { return c(); }); };
  }
  // Points into this object; the Host does not own it.
  h.random = &random_;
  h.checkpoint = checkpoint();
}

nb::object attr_path(nb::handle root, const std::string& dotted) {
  nb::object o = nb::borrow(root);
  if (dotted.empty()) return o;
  size_t start = 0;
  while (true) {
    const size_t dot = dotted.find('.', start);
    const std::string part =
        dotted.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    // For "g.read_meta" the first round takes "g" and sets start to 2; the second finds no dot,
    // takes "read_meta" and returns. A missing attribute raises.
    o = o.attr(part.c_str());
    if (dot == std::string::npos) return o;
    start = dot + 1;
  }
}

Originals::Originals(nb::handle root, std::vector<std::string> paths) : paths_(std::move(paths)) {
  for (const std::string& p : paths_) objects_.emplace_back(attr_path(root, p));
}

bool Originals::kept(nb::handle root) const {
  // Compares by identity, not equality; paths_ and objects_ share their index.
  for (size_t i = 0; i < paths_.size(); ++i)
    if (!attr_path(root, paths_[i]).is(objects_[i].get())) return false;
  return true;
}

// Takes no lock itself, yet the handler reads Python attributes, so the caller must hold it.
void host_io(const std::function<void()>& f) {
  try {
    f();
  } catch (nb::python_error& e) {
    if (e.matches(PyExc_OSError)) {
      int err = EIO;
      nb::object v = nb::borrow(e.value());
      nb::object en = nb::getattr(v, "errno", nb::none());
      // OSError(2, "text") gives 2, while OSError("text") has errno None and keeps EIO.
      if (!en.is_none()) err = nb::cast<int>(en);
      throw OSError(err, nb::cast<std::string>(nb::str(v)));
    }
    throw;
  }
}

}  // namespace velmora::glue
