// texture_mesh: the host's arrays and callables in, the TextureResult dictionary out.
#include "dense/texturing/texture.hpp"

#include "binding.hpp"
#include "glue/convert/cloud.hpp"
#include "glue/convert/mesh.hpp"
#include "glue/convert/arrays.hpp"

namespace velmora::texturing_py {

namespace {

using namespace nb::literals;

// Runs the engine's texturing of a mesh from Python arguments. Everything that touches Python
// objects is converted first: vertices, faces, views, depth maps, and the optional occluders,
// colours and patch. The engine then works on those conversions without the interpreter lock,
// reaching the host only through the progress, cancel and hires callables, and its result goes
// back as a Python object.
nb::object numpy() { return nb::module_::import_("numpy"); }

nb::object texture_mesh_py(nb::handle V, nb::handle F, nb::handle views, nb::handle depth,
                           nb::handle vertex_rgb, long long page, double cell, long long pad,
                           double tol, nb::handle progress, nb::handle cancel, nb::handle hires,
                           double hires_scale, double max_atlas_px, double label_lam,
                           long long label_iters, nb::handle occluders, nb::handle patch) {
  const tx::Settings s = settings().read();
  const tx::Vertices v = vertices(V);
  const tx::Faces f = faces(F);
  // The caller's floating dtype name is handed to the result conversion: float32 vertices give
  // "float32", while integer ones give "float64".
  const std::string vdtype = [&] {
    nb::object a = numpy().attr("asarray")(V);
    const std::string k = nb::cast<std::string>(a.attr("dtype").attr("kind"));
    return k == "f" ? nb::cast<std::string>(a.attr("dtype").attr("name")) : std::string("float64");
  }();
  nb::dict dd = nb::cast<nb::dict>(nb::module_::import_("builtins").attr("dict")(depth));
  std::vector<long long> ids;
  // The depth dictionary decides which views take part and in what order; views and occluders are
  // then looked up by these ids.
  for (auto [k, x] : dd) ids.push_back(glue::py_index(k));
  Views vs;
  add_views(vs, views, ids, true, true);
  std::vector<nb::object> keep;
  tx::MapSet dm, om;
  for (long long id : ids) dm.add(id, map_view(dd[nb::int_(id)], keep, "depth"));
  if (!occluders.is_none()) add_maps(om, occluders, ids, keep, "occluders");
  std::optional<tx::Vertices> rgb;
  if (!vertex_rgb.is_none()) rgb = vertices(vertex_rgb, "vertex_rgb");
  std::optional<tx::TexturePatch> pt;
  if (!patch.is_none()) {
    pt.emplace();
    nb::object mask = numpy().attr("asarray")(patch["mask"], "dtype"_a = "bool");
    pt->mask = bytes_of(mask.attr("view")("uint8"));
    // Colours are read only if the mask selects something, so a patch with an all-false mask needs
    // no "rgb" entry.
    if (glue::py_truth(numpy().attr("any")(mask))) pt->rgb = bytes_of(patch["rgb"]);
  }
  // The options start from the module's current constants; the call's own arguments then override
  // the fields set below.
  tx::TextureOptions opt(s);
  opt.page = page;
  opt.cell = cell;
  opt.pad = pad;
  opt.tol = tol;
  opt.hires_scale = hires_scale;
  opt.max_atlas_px = max_atlas_px;
  opt.label_lam = label_lam;
  opt.label_iters = label_iters;
  tx::TextureHost host;
  host.progress = glue::progress_fn(progress);
  host.cancel = glue::cancel_fn(cancel);
  host.hires = glue::hires_of(hires, false);
  tx::TextureResult r = glue::nogil([&] {
    return tx::texture_mesh(v, f, vs.set, dm, rgb ? &*rgb : nullptr, opt, host,
                            occluders.is_none() ? nullptr : &om, pt ? &*pt : nullptr, (int)s.K_TOP);
  });
  return glue::texture_py(std::move(r), vdtype);
}

}  // namespace

// The defaults of label_lam and label_iters are fixed here from the constants at import. Changing
// LABEL_LAM on the module later does not alter them, whereas K_TOP is read afresh at each call.
void bind_texture(nb::module_& m, const tx::Settings& at_load) {
  m.def("texture_mesh", &texture_mesh_py, "V"_a, "F"_a, "views"_a, "depth"_a,
        "vertex_rgb"_a = nb::none(), "page"_a = 4096, "cell"_a = 10.0, "pad"_a = 2, "tol"_a = 1.5,
        "progress"_a = nb::none(), "cancel"_a = nb::none(), "hires"_a = nb::none(),
        "hires_scale"_a = 1.0, "max_atlas_px"_a = 256000000.0, "label_lam"_a = at_load.LABEL_LAM,
        "label_iters"_a = at_load.LABEL_ITERS, "occluders"_a = nb::none(), "patch"_a = nb::none());
}

}  // namespace velmora::texturing_py
