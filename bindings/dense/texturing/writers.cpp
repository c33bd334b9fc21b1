// write_obj, viewer_pack.
#include "dense/texturing/writers.hpp"

#include "binding.hpp"
#include "glue/convert/eigen.hpp"

namespace velmora::texturing_py {

namespace {

using namespace nb::literals;

// A folder as text or path object, as os.fspath gives it.
std::string path_text(nb::handle p) {
  nb::object s = nb::module_::import_("os").attr("fspath")(p);
  // os.fspath may return bytes as well as text, so bytes are decoded to let both continue as text.
  if (!nb::isinstance<nb::str>(s)) s = s.attr("decode")("utf-8", "surrogateescape");
  std::string out = nb::cast<std::string>(s);
  // C file functions stop at a null byte, so a path such as "a\0b" would otherwise name "a".
  if (out.find('\0') != std::string::npos) throw ValueError("embedded null byte");
  return out;
}

nb::object write_obj_py(nb::handle folder, nb::handle tex, nb::handle origin, nb::handle name,
                        long long jpg_quality) {
  const std::string dir = path_text(folder);
  // Passing through str() lets any object serve as a name: the number 7 becomes "7".
  const std::string nm = nb::cast<std::string>(nb::str(name));
  // Declared before the result and kept until the function returns, so whatever result_of stores
  // here outlives the engine call that reads the result.
  std::vector<nb::object> keep;
  const tx::TextureResult r = result_of(tex, keep, false);
  const Eigen::Vector3d o = glue::vec3(origin, "origin");
  tx::ObjFiles f = glue::nogil([&] { return tx::write_obj(dir, r, o, nm, (int)jpg_quality); });
  nb::dict d;
  d["obj"] = f.obj;
  d["mtl"] = f.mtl;
  nb::list pages;
  for (const std::string& p : f.pages) pages.append(p);
  d["pages"] = pages;
  return d;
}

std::string viewer_pack_py(nb::handle folder, nb::handle tex, nb::handle name) {
  // The constants are copied while the interpreter lock is held, because the engine call below
  // runs without it.
  const tx::Settings s = settings().read();
  const std::string dir = path_text(folder);
  const std::string nm = nb::cast<std::string>(nb::str(name));
  std::vector<nb::object> keep;
  const tx::TextureResult r = result_of(tex, keep, true);
  return glue::nogil([&] { return tx::viewer_pack(dir, r, nm, s); });
}

}  // namespace

void bind_writers(nb::module_& m) {
  m.def("write_obj", &write_obj_py, "folder"_a, "tex"_a,
        "origin"_a = nb::make_tuple(0.0, 0.0, 0.0), "name"_a = "luoi", "jpg_quality"_a = 90);
  m.def("viewer_pack", &viewer_pack_py, "folder"_a, "tex"_a, "name"_a = "luoi_view");
}

}  // namespace velmora::texturing_py
