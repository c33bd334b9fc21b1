// velmora.core._glue: a private module that exercises the binding glue from Python
// (error translation, host callables on worker threads, records, arrays).
#include "base/pool.hpp"
#include "glue/glue.hpp"
#include "glue/host.hpp"

namespace nb = nanobind;
namespace glue = velmora::glue;

namespace {

// Offers Python a set of small calls into the binding glue, covering settings, exceptions,
// environment values, threaded callbacks, fact dicts and arrays. The defaults of this struct are
// put on the module at load through the table kSettings, and the settings call reads them back
// into a new struct. The other functions share no state with it and can be called in any order.
struct Settings {
  long long COUNT = 3;
  double SCALE = 0.5;
  bool FLAG = true;
};
// Pairs an attribute name with a struct member. The table has static storage because the lambda in
// settings still uses it after module load has finished.
glue::Settings<Settings> kSettings = {
    {"COUNT", &Settings::COUNT}, {"SCALE", &Settings::SCALE}, {"FLAG", &Settings::FLAG}};

}  // namespace

VELMORA_MODULE(_glue, m) {
  glue::init_module(m);
  kSettings.define(m, Settings{});

  m.def("service_calls", [] { return glue::service_calls().load(); });

  m.def("settings", [] {
    // The struct is read afresh at each call, so a module attribute changed from Python shows up
    // in the next tuple.
    Settings s = kSettings.read();
    return nb::make_tuple(s.COUNT, s.SCALE, s.FLAG);
  });

  m.def("raise_error", [](const std::string& kind) {
    using namespace velmora;
    // The kinds are tested in turn and the first match throws. A kind that matches none falls off
    // the end, and Python gets None.
    if (kind == "value") throw ValueError("bad value");
    if (kind == "runtime") throw RuntimeError("no go");
    if (kind == "memory") throw MemoryError("too big");
    if (kind == "permission") throw PermissionError("held open");
    // ENOENT is the errno for which Python's OSError becomes FileNotFoundError.
    if (kind == "notfound") throw OSError(ENOENT, "/no/such");
    if (kind == "cancelled") throw Cancelled();
    if (kind == "zero") throw ZeroDivisionError("float division by zero");
    if (kind == "overflow") throw OverflowError("Python int too large to convert to C long");
  });

  // An environment variable read now by one of the rules modules read theirs by at import.
  m.def("env", [](const std::string& rule, const std::string& name, nb::object dflt) -> nb::object {
    const char* var = name.c_str();
    // The default is cast inside the chosen branch, so it only has to suit that rule: a bool for
    // the switches, a number for int and float.
    if (rule == "switch") return nb::bool_(glue::env_switch(var, nb::cast<bool>(dflt)));
    if (rule == "exact1") return nb::bool_(glue::env_switch_exact1(var, nb::cast<bool>(dflt)));
    if (rule == "int") return nb::int_(glue::env_int(var, nb::cast<long long>(dflt)));
    if (rule == "float") return nb::float_(glue::env_float(var, nb::cast<double>(dflt)));
    throw velmora::ValueError("no such rule");
  });

  // Calls progress from `workers` threads, once per item, polling cancel before each.
  m.def(
      "run_items",
      [](long long n, int workers, nb::object progress, nb::object cancel) {
        // Both callables are wrapped before the nogil block, while the interpreter lock is still
        // held.
        auto prog = glue::progress_fn(progress);
        auto stop = glue::cancel_fn(cancel);
        glue::nogil([&] {
          velmora::parallel_for((size_t)n, workers, [&](size_t i) {
            // The cancel test comes before the report, so an item that sees the cancel sends no
            // message. With several workers the messages may arrive in any order.
            if (velmora::cancelled(stop)) throw velmora::Cancelled();
            velmora::report(prog, "item " + std::to_string(i));
          });
        });
      },
      nb::arg("n"), nb::arg("workers"), nb::arg("progress") = nb::none(),
      nb::arg("cancel") = nb::none());

  m.def("facts", [](nb::dict target) {
    velmora::Facts f;
    f.set("n", 3LL);
    f.set("ok", true);
    f.set("name", std::string("x"));
    f.set("v", std::vector<double>{1.5, 2.0});
    // The key n is set a second time, 3 and then 4, so the dict shows how Facts treats a repeated
    // key.
    f.set("n", 4LL);
    glue::copy_facts(f, target, true);
  });

  m.def("doubled", [](nb::handle a) {
    cv::Mat v = glue::mat_view(a);
    // The product is evaluated into a new matrix, so the caller's array keeps its values.
    cv::Mat out = v * 2;
    return glue::mat_to_numpy(out);
  });
  m.def("iota", [](long long n) {
    std::vector<double> v((size_t)n);
    for (size_t i = 0; i < v.size(); ++i) v[i] = (double)i;
    // The shape is taken from n because v is being moved from in the same call. For n = 3 the
    // array holds 0, 1, 2.
    return glue::vec_to_numpy(std::move(v), {(size_t)n});
  });
  m.def("twice", [](nb::object x) { return x; });
  // Has to follow the def above, since it looks the function up by name.
  glue::attr_function(m, "twice");
  glue::make_record_class(m, "Rec");
}
