#pragma once
// Pieces shared by the files of velmora.photo.cressin's binding.
#include <string>

#include "glue/glue.hpp"
#include "photo/cressin/settings.hpp"

namespace velmora::cressin_py {
namespace nb = nanobind;

cressin::Settings settings();              // the module attributes, read now
std::string path_text(nb::handle p);       // os.fspath, as text
nb::object py_path(const std::string& s);  // a pathlib.Path

void bind_coverage(nb::module_& m);
void bind_cut(nb::module_& m);
void bind_files(nb::module_& m);

}  // namespace velmora::cressin_py
