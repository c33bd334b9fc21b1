// velmora.dense.kelvash: the closed mesher (`build`). Converts the views and depth maps,
// runs the engine without the interpreter lock and returns the mesh dictionary. The module
// constants are the engine's settings, read when `build` runs.
#include <nanobind/stl/string.h>

#include <string>
#include <vector>

#include "base/errors.hpp"
#include "glue/convert/arrays.hpp"
#include "glue/convert/eigen.hpp"
#include "glue/glue.hpp"
#include "kelvash_settings.hpp"
#include "platform/kelvash/kelvash.hpp"

namespace velmora::kelvash_py {

namespace nb = nanobind;
namespace kv = velmora::kelvash;
using namespace nb::literals;

// Runs the closed mesher on Python views and depth maps. build pairs each depth map with the view
// under the same key, converts both, and gathers the arrays the engine borrows in one list that
// outlives the run. The engine then works without the interpreter lock, and its statistics go to
// the module's LAST dictionary while the mesh arrays are returned. The settings are read once at
// the start, so a change made during a run does not reach it.
glue::Settings<kv::Settings>& settings() { return velmora::kelvash_py::settings_table(); }

namespace {

// The repr keeps the quotes of a string key, so 1 and '1' read differently in error messages.
std::string key_text(nb::handle k) { return nb::cast<std::string>(nb::repr(k)); }

// The camera and colours of a View (any object with its fields).
sorvil::View view_of(nb::handle v, const std::string& name, std::vector<nb::object>& keep) {
  sorvil::View out;
  out.set_camera((int)glue::py_index(v.attr("w")), (int)glue::py_index(v.attr("h")),
                 glue::py_float(v.attr("fx")), glue::py_float(v.attr("fy")),
                 glue::py_float(v.attr("cx")), glue::py_float(v.attr("cy")),
                 glue::mat3(v.attr("Rcw"), "Rcw"), glue::vec3(v.attr("C"), "C"));
  nb::object bgr = nb::getattr(v, "bgr", nb::none());
  if (!bgr.is_none()) {
    nb::object a = glue::contiguous(bgr, "uint8");
    nb::tuple shape = nb::cast<nb::tuple>(a.attr("shape"));
    // Colours are optional: an image whose shape is not (h, w, 3) is passed over without an error
    // and the view goes on without colours. The camera is set first because its h and w are
    // compared here.
    if (shape.size() == 3 && glue::py_index(shape[0]) == out.h &&
        glue::py_index(shape[1]) == out.w && glue::py_index(shape[2]) == 3) {
      out.bgr = glue::mat_view(a);
      // The view's image refers to this array's memory, so the caller's list has to hold it until
      // the engine is done.
      keep.push_back(a);
    }
  }
  return out;
}

nb::object build(nb::handle views, nb::handle dmaps, nb::handle progress) {
  const kv::Settings s = settings().read();
  std::vector<nb::object> keep;
  std::vector<sorvil::View> vs;
  std::vector<kv::DepthInput> in;
  // A plain sequence is keyed by position, so its first depth map looks up views[0].
  nb::object items = nb::hasattr(dmaps, "items") ? dmaps.attr("items")()
                                                 : nb::module_::import_("builtins").attr("enumerate")(dmaps);
  std::vector<std::pair<nb::object, nb::object>> pairs;
  for (nb::handle kvp : items) {
    nb::tuple t = nb::cast<nb::tuple>(kvp);
    pairs.emplace_back(nb::borrow(t[0]), nb::borrow(t[1]));
  }
  vs.reserve(pairs.size());
  nb::object np = nb::module_::import_("numpy");
  for (auto& [key, depth] : pairs) {
    const std::string name = "depth map " + key_text(key);
    nb::object v;
    try {
      v = views[key];
    } catch (nb::python_error& e) {
      // TypeError is included because a list of views raises it for a key that is no index, such
      // as a string. Other errors from the lookup pass through unchanged.
      if (!e.matches(PyExc_KeyError) && !e.matches(PyExc_IndexError) && !e.matches(PyExc_TypeError))
        throw;
      throw ValueError(name + " has no view");
    }
    if (v.is_none()) throw ValueError(name + " has no view");
    vs.push_back(view_of(v, name, keep));
    nb::object a = glue::contiguous(np.attr("asarray")(depth), "float32");
    const size_t nd = nb::len(nb::object(a.attr("shape")));
    if (nd != 2) throw ValueError(name + " must be 2-dimensional");
    keep.push_back(a);
    in.push_back({nullptr, glue::mat_view(a), name});
  }
  // The view pointers are filled in only after vs has stopped growing, since a reallocation would
  // move the views and leave earlier pointers dangling.
  for (size_t k = 0; k < in.size(); ++k) in[k].view = &vs[k];
  const Progress pr = glue::progress_fn(progress);
  kv::Stats st;
  nb::dict last;
  // The empty dictionary is published before the run and filled through the same object
  // afterwards. If the engine throws, LAST stays empty; if a conversion above fails, LAST still
  // shows the earlier build.
  nb::module_::import_("velmora.dense.kelvash").attr("LAST") = last;
  kv::Mesh mesh = glue::nogil([&] { return kv::build(in, s, pr, &st); });
  last["pixels"] = st.pixels;
  last["merged"] = st.merged;
  last["points"] = st.kept;
  last["coarsen"] = st.coarsen;
  last["smoothed"] = st.smoothed;
  last["scatter"] = st.scatter;
  last["budget"] = st.budget;
  last["tetrahedra"] = st.tetrahedra;
  last["rays"] = st.rays;
  last["steps"] = st.steps;
  last["faces"] = st.faces;
  last["t_merge"] = st.t_merge;
  last["t_delaunay"] = st.t_delaunay;
  last["t_rays"] = st.t_rays;
  last["t_cut"] = st.t_cut;
  last["t_extract"] = st.t_extract;
  // Copies a matrix in its storage order and keeps its scalar type. The shape is fixed at three
  // columns, so a 4 x 3 matrix gives 12 values, and they read as rows only when the storage is
  // row-major.
  auto rows = [](const auto& M) {
    using T = typename std::decay_t<decltype(M)>::Scalar;
    std::vector<T> v(M.data(), M.data() + M.size());
    return glue::vec_to_numpy(std::move(v), {(size_t)M.rows(), 3});
  };
  nb::dict out;
  out["V"] = rows(mesh.V);
  out["F"] = rows(mesh.F);
  out["rgb"] = rows(mesh.rgb);
  out["normals"] = rows(mesh.normals);
  return out;
}

}  // namespace
}  // namespace velmora::kelvash_py

namespace kb = velmora::kelvash_py;

VELMORA_MODULE(kelvash, m) {
  namespace nb = nanobind;
  namespace glue = velmora::glue;
  using namespace nb::literals;
  glue::init_module(m);
  auto& t = kb::settings();
  t.define(m, t.from_env());
  // Sizes and stage seconds of the last build that got past its checks.
  m.attr("LAST") = nb::dict();
  m.def("build", &kb::build, "views"_a, "dmaps"_a, "progress"_a = nb::none(),
        "Closed mesh of what the depth maps see: Delaunay tetrahedra of the merged depth "
        "points cut by the rays of their views. Returns {'V', 'F', 'rgb', 'normals'}.");
}
