// The record's and the module's values that several lumarch binding files read.
#include <nanobind/stl/string.h>

#include "photo/lumarch/common.hpp"

namespace velmora::lumarch_py {

// Resolves dotted names on the module and copies a record's paths and image sizes into C++
// vectors; it works on Python objects throughout, so callers hold the interpreter lock.
nb::object module_attr(const std::string& path) {
  nb::object o = nb::borrow(module());
  for (size_t start = 0;;) {
    const size_t dot = path.find('.', start);
    // For the last part dot is npos, and npos - start still reaches the end of the string:
    // "g.read_meta" gives "g", then "read_meta".
    o = nb::getattr(o, path.substr(start, dot - start).c_str());
    if (dot == std::string::npos) return o;
    start = dot + 1;
  }
}

std::vector<std::string> record_paths(nb::handle fennik, bool text) {
  std::vector<std::string> paths;
  for (nb::handle p : nb::getattr(fennik, "paths")) paths.push_back(text ? str_text(p) : fs_path(p));
  return paths;
}

std::vector<std::array<double, 2>> record_sizes(nb::handle fennik) {
  const std::vector<double> v = doubles(image_sizes(fennik));
  std::vector<std::array<double, 2>> wh;
  // Flat values pair up as width, height: 4000, 3000, 800, 600 gives two entries.
  for (size_t i = 0; i + 1 < v.size(); i += 2) wh.push_back({v[i], v[i + 1]});
  return wh;
}

}  // namespace velmora::lumarch_py
