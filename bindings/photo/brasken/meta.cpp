// Photo metadata: the drone's XMP packet, EXIF GPS, the oriented size and `read_meta`.
#include "glue/glue.hpp"
#include "photo/brasken/bind.hpp"
#include "photo/brasken/brasken_meta.hpp"
#include "photo/brasken/meta.hpp"

namespace nb = nanobind;
namespace glue = velmora::glue;
namespace bk = velmora::brasken;
using velmora::brasken::Settings;

namespace {

// Reads a photo's metadata for Python: XMP fields, GPS position, oriented size and the Meta
// record. Each function converts its path while it holds the interpreter lock, lets the engine
// read the file without it, then builds Python objects from the result. bind_meta has to run
// first, as read_meta uses both the settings table and the module handle it stores.
const glue::Settings<Settings>* g_settings = nullptr;

nb::handle g_module;  // brasken itself, for Meta at call time

// Latin-1 maps each byte to one character, so bytes that are not valid UTF-8 still decode. The
// call returns a new reference, which steal takes over without adding another.
nb::str latin1(const std::string& b) {
  return nb::steal<nb::str>(PyUnicode_DecodeLatin1(b.data(), (Py_ssize_t)b.size(), nullptr));
}

}  // namespace

namespace velmora::brasken_py {

void bind_meta(nb::module_& m, const glue::Settings<Settings>& settings) {
  g_settings = &settings;
  g_module = m;
  namespace bp = velmora::brasken_py;
  m.def(
      "_xmp",
      [](nb::handle path) {
        std::string p = bp::fs_path(path);
        bk::XmpMap x = glue::nogil([&] { return bk::read_xmp(p); });
        nb::dict d;
        for (const auto& [k, v] : x.items) d[latin1(k)] = latin1(v);
        return d;
      },
      nb::arg("path"));

  m.def(
      "_exif_gps",
      [](nb::handle path) -> nb::object {
        std::string p;
        try {
          // A path that cannot be converted counts as a photo without a position and gives None.
          // Only the conversion is covered: an exception from the read below goes on to the
          // caller.
          p = bp::fs_path(path);
        } catch (const nb::python_error&) {
          return nb::none();
        } catch (const std::exception&) {
          return nb::none();
        }
        auto g = glue::nogil([&] { return bk::exif_gps(p); });
        if (!g) return nb::none();
        return nb::make_tuple((*g)[0], (*g)[1], (*g)[2]);
      },
      nb::arg("path").none());

  m.def(
      "oriented_size",
      [](nb::handle im) {
        std::string p = bp::fs_path(im);
        auto wh = glue::nogil([&] { return bk::oriented_size(p); });
        return nb::make_tuple(wh.first, wh.second);
      },
      nb::arg("im"));

  m.def(
      "read_meta",
      [](nb::handle path) -> nb::object {
        std::string p = bp::fs_path(path);
        nb::str text = nb::str(path);
        Settings s = g_settings->read();
        auto r = glue::nogil([&] { return bk::read_meta(s, p); });
        if (!r) return nb::none();
        return bp::meta_to_py(*r, g_module.attr("Meta"), text);
      },
      nb::arg("path"));

}

}  // namespace velmora::brasken_py
