#pragma once
// Another module's replaceable functions as steps of a driver's table. The module is
// imported again at each call (a host may have put a stand-in into sys.modules): the
// module seen when the table was made compares its functions with their originals; any
// other module object has every one wrapped (a stand-in without the function fails only
// when the step that needs it runs).
#include <nanobind/nanobind.h>

#include <string>
#include <vector>

#include "glue/host.hpp"

namespace velmora::glue {

template <class S>
class Outside {
 public:
  using Table = Services<S>;
  using Entry = typename Table::Entry;

  Outside(const char* name, std::vector<Entry> entries) : name_(name), entries_(std::move(entries)) {
    try {
      nb::object m = nb::module_::import_(name_);
      module_ = PyRef(m);
      table_ = new Table(m, entries_);  // lives as long as the process
    } catch (nb::python_error&) {
      table_ = nullptr;
    }
  }

  // Puts the module's replaced functions into `sv`; ImportError when it cannot be
  // imported now. Needs the interpreter lock.
  void apply(S& sv) const {
    nb::object now = nb::module_::import_(name_);
    if (table_ && now.is(module_.get())) {
      table_->apply(sv);
      return;
    }
    wrap_all(now, sv);
  }

  // Puts every one of the module's functions as they are now into `sv`, replaced or not
  // (for an input the engine's own steps cannot take). Needs the interpreter lock.
  void apply_all(S& sv) const { wrap_all(nb::module_::import_(name_), sv); }

 private:
  void wrap_all(nb::handle now, S& sv) const {
    for (const Entry& e : entries_) {
      nb::object fn = lookup(now, e.name);
      if (fn.is_valid()) {
        e.wrap(sv, fn);
        continue;
      }
      nb::object mod = nb::borrow(now);
      std::string attr = e.name;
      e.wrap(sv, nb::cpp_function([mod, attr](nb::args, nb::kwargs) -> nb::object {
               return mod.attr(attr.c_str());
             }));
    }
  }

  // The attribute at a dotted path, or nothing when one part is missing.
  static nb::object lookup(nb::handle m, const std::string& dotted) {
    nb::object o = nb::borrow(m);
    size_t start = 0;
    while (true) {
      const size_t dot = dotted.find('.', start);
      const std::string part = dotted.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
      if (!nb::hasattr(o, part.c_str())) return nb::object();
      o = o.attr(part.c_str());
      if (dot == std::string::npos) return o;
      start = dot + 1;
    }
  }

  const char* name_;
  std::vector<Entry> entries_;
  PyRef module_;
  Table* table_ = nullptr;
};

}  // namespace velmora::glue
