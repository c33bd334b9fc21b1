// velmora.geodata.tralmet (stand-in): map tiles by URL template with retries and an
// on-disk cache; the work is in C++ and runs without the interpreter lock.
#include <nanobind/stl/string.h>

#include "geodata/tralmet/tralmet.hpp"
#include "glue/glue.hpp"

namespace nb = nanobind;
using namespace nb::literals;

VELMORA_MODULE(tralmet, m) {
  velmora::glue::init_module(m);
  m.def(
      "fetch_url_tile",
      [](const std::string& url, const std::string& sid, long long z, long long x, long long y,
         int attempts, double timeout) -> nb::object {
        auto data = velmora::glue::nogil(
            [&] { return velmora::tralmet::fetch_url_tile(url, sid, z, x, y, attempts, timeout); });
        if (!data) return nb::none();
        return nb::bytes(data->data(), data->size());
      },
      "url"_a, "sid"_a, "z"_a, "x"_a, "y"_a, "attempts"_a = 3, "timeout"_a = 10.0);
  // The callers recognise the built-in fetcher by this second name and then skip Python.
  m.attr("_builtin_fetch_url_tile") = m.attr("fetch_url_tile");
}
