// velmora.geodata.vobrin (stand-in): photographs in formats the readers do not take
// converted to JPEG (HEIC/HEIF/AVIF through libheif, DNG and raw through LibRaw), EXIF
// kept; the work is in C++ and runs without the interpreter lock.
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include "glue/convert/records.hpp"
#include "glue/glue.hpp"
#include "platform/vobrin/vobrin.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace {

nb::list convert_all(nb::handle files, nb::handle out_folder, nb::handle progress,
                     nb::handle cancel) {
  nb::list items = nb::borrow<nb::list>(nb::module_::import_("builtins").attr("list")(files));
  std::vector<std::string> paths;
  for (nb::handle f : items) paths.push_back(velmora::glue::fs_path(f));
  const std::string out = velmora::glue::fs_path(out_folder);
  velmora::Progress p = velmora::glue::progress_fn(progress);
  velmora::Cancel c = velmora::glue::cancel_fn(cancel);
  std::vector<std::string> done =
      velmora::glue::nogil([&] { return velmora::vobrin::convert_all(paths, out, p, c); });
  nb::list result;
  for (size_t i = 0; i < done.size(); ++i) {
    // A photograph that passes through is handed back as the caller's own entry.
    if (done[i] == paths[i])
      result.append(items[i]);
    else
      result.append(velmora::glue::fs_decode(done[i]));
  }
  return result;
}

}  // namespace

VELMORA_MODULE(vobrin, m) {
  velmora::glue::init_module(m);
  nb::set exts;
  for (const std::string& e : velmora::vobrin::image_exts()) exts.add(nb::str(e.c_str()));
  m.attr("IMAGE_EXTS") = nb::module_::import_("builtins").attr("frozenset")(exts);
  m.def("convert_all", &convert_all, "files"_a, "out_folder"_a, "progress"_a.none() = nb::none(),
        "cancel"_a.none() = nb::none());
}
