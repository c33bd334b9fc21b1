// Photo listing, the process priority and the seam-grid sizing.
#include "glue/glue.hpp"
#include "photo/brasken/bind.hpp"
#include "photo/brasken/listing.hpp"
#include "photo/brasken/priority.hpp"

namespace nb = nanobind;
namespace glue = velmora::glue;
namespace bk = velmora::brasken;
using velmora::brasken::Settings;

namespace velmora::brasken_py {
namespace {
// Wraps photo listing, priority lowering and seam-grid sizing of the engine for Python.
// bind_listing stores the table's address before it registers the functions, and seam_factor reads
// the settings through it anew at each call.
const glue::Settings<Settings>* g_settings = nullptr;
}  // namespace

void bind_listing(nb::module_& m, const glue::Settings<Settings>& settings) {
  g_settings = &settings;
  m.def("lower_priority", [] {
    long long n = glue::cpu_count();
    velmora::brasken::lower_priority(n);
  });

  m.def(
      "list_images",
      [](nb::object folder) {
        // Path() takes a string or a path object alike. Its text goes to the engine, which works
        // without the interpreter lock, and the same Path then joins each returned name, so the
        // list holds strings that include the folder.
        nb::object path = nb::module_::import_("pathlib").attr("Path")(folder);
        std::string text = nb::cast<std::string>(nb::str(path));
        auto names = glue::nogil([&] { return velmora::brasken::list_image_names(text); });
        nb::list out;
        for (const auto& n : names)
          out.append(nb::str(path.attr("__truediv__")(nb::str(n.c_str()))));
        return out;
      },
      nb::arg("folder"));

  m.def(
      "seam_factor",
      [](double foot_m, double n_img, double res, double W, double H) {
        return velmora::brasken::seam_factor(g_settings->read(), foot_m, n_img, res, W, H);
      },
      nb::arg("foot_m"), nb::arg("n_img"), nb::arg("res"), nb::arg("W"), nb::arg("H"));

}

}  // namespace velmora::brasken_py
