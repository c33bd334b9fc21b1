// The object mode's command line: parsed by argparse in the interpreter (usage, help and
// exit status 2 are Python's own), dispatching to the module's drivers as they stand
// when it runs.
#include "binding.hpp"

namespace velmora::tolvane_py {

using namespace nb::literals;

void bind_run(nb::module_& m) {
  m.def(
      "main",
      [](nb::handle argv) {
        nb::object cli = nb::module_::import_("velmora.dense._tolvane_cli");
        return cli.attr("main")(argv, "module"_a = nb::borrow(module()));
      },
      "argv"_a.none() = nb::none());
}

}  // namespace velmora::tolvane_py
