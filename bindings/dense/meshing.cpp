// velmora.dense.meshing (stand-in): mesh building from depth maps, simplification,
// vertex colours and normals, the smoothing memory check, the open boundary and PLY
// files. Converts and dispatches; the engine (platform/meshing) computes.
#include <nanobind/eigen/dense.h>
#include <nanobind/ndarray.h>
#include <nanobind/stl/string.h>

#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "base/errors.hpp"
#include "glue/convert/arrays.hpp"
#include "glue/convert/eigen.hpp"
#include "glue/convert/mesh.hpp"
#include "glue/glue.hpp"
#include "meshing_settings.hpp"
#include "platform/meshing/build.hpp"
#include "platform/meshing/mesh.hpp"
#include "platform/meshing/settings.hpp"

namespace nb = nanobind;
namespace glue = velmora::glue;
namespace ms = velmora::meshing;
using namespace nb::literals;

namespace {

// Converts Python arrays for the mesh engine and hands its results back as numpy arrays or plain
// values. Each entry point follows the same path: it makes typed references to the inputs, keeps
// their owning Python objects in local variables, runs the engine without the interpreter lock,
// and converts the result once the lock is held again. build_mesh does the most work, since it
// also fits cameras to the size of their depth maps and checks weight maps and the DSM. The
// settings are read from the module at each call that needs them.
glue::Settings<ms::Settings>& kSettings = velmora::meshing_py::settings_table();

// os.fspath takes strings and path objects alike and raises TypeError for anything else, such as a
// number.
std::string path_text(nb::handle p) {
  return nb::cast<std::string>(nb::str(nb::module_::import_("os").attr("fspath")(p)));
}

// A float32 grid of a map (2-D), kept alive in `keep`.
cv::Mat grid32(nb::handle a, const char* what, std::vector<nb::object>& keep) {
  // The converted array may be a new one, so it is the converted array, not the caller's, that has
  // to be kept for the returned grid.
  nb::object c = glue::contiguous(a, "float32");
  if (nb::cast<int>(c.attr("ndim")) != 2) throw velmora::ValueError(std::string(what) + " must be 2-D");
  keep.push_back(c);
  return glue::mat_view(c);
}

// Turns every depth map into a DepthView, the DSM tuple into an optional grid, and the points and
// colours into row references, then makes a single engine call. A bad shape raises ValueError
// before the engine starts.
nb::object build_mesh_py(nb::handle views, nb::handle depth, nb::handle xyz, nb::handle rgb,
                         nb::handle vox, nb::handle progress, nb::handle cancel, nb::handle smooth,
                         nb::handle weight_maps, nb::handle dsm) {
  const ms::Settings s = kSettings.read();
  nb::object time = nb::module_::import_("time");
  // Taken before the conversions, so the reported seconds include them as well as the engine's
  // run.
  const double t0 = nb::cast<double>(time.attr("time")());
  const double vx = glue::py_float(vox);
  // Written as !(vx > 0) so that NaN is refused too, as every comparison with NaN is false; the
  // second test refuses infinity.
  if (!(vx > 0) || !std::isfinite(vx))
    throw velmora::ValueError("vox must be a positive number of metres, not " +
                              nb::cast<std::string>(nb::repr(vox)));
  std::vector<nb::object> keep;
  std::vector<ms::DepthView> dv;
  // Building a dict accepts a mapping or a sequence of pairs, and the loop then walks its own
  // copy, which stays stable if the caller's object changes.
  for (auto [ref, d] : nb::cast<nb::dict>(nb::module_::import_("builtins").attr("dict")(depth))) {
    nb::object v = views[ref];
    ms::DepthView x;
    x.depth = grid32(d, "a depth map", keep);
    const double w = glue::py_float(v.attr("w")), h = glue::py_float(v.attr("h"));
    // A map of another size than its view: the camera scaled onto the map's grid.
    const double sx = x.depth.cols / w, sy = x.depth.rows / h;
    // Focal lengths scale with the grid: a map 1000 wide for a view 4000 wide has sx = 0.25, so fx
    // = 3200 becomes 800.
    x.fx = glue::py_float(v.attr("fx")) * sx;
    x.fy = glue::py_float(v.attr("fy")) * sy;
    // Pixel centres lie on whole numbers, so the half pixel is added to measure from the image
    // edge, scaled, and taken off again. With sx = 0.25, cx = 1999.5 becomes 2000 * 0.25 - 0.5 =
    // 499.5, the middle of 1000 columns; plain scaling would give 499.875.
    x.cx = (glue::py_float(v.attr("cx")) + 0.5) * sx - 0.5;
    x.cy = (glue::py_float(v.attr("cy")) + 0.5) * sy - 0.5;
    x.Rcw = glue::mat3(v.attr("Rcw"), "Rcw");
    x.C = glue::vec3(v.attr("C"), "C");
    if (!weight_maps.is_none()) {
      // A view absent from weight_maps, or mapped to None, keeps an empty weight grid.
      nb::object wm = weight_maps.attr("get")(ref);
      if (!wm.is_none()) {
        x.weight = grid32(wm, "a weight map", keep);
        // Weights are matched to the depth map's own size, not the view's, because the two grids
        // share their pixels.
        if (x.weight.size() != x.depth.size())
          throw velmora::ValueError("the weight map of view " + nb::cast<std::string>(nb::str(ref)) +
                                    " has another shape than its depth map");
      }
    }
    dv.push_back(std::move(x));
  }
  // Stays empty when no DSM is given, which is how the engine is told there is none.
  std::optional<ms::DsmGrid> grid;
  if (!dsm.is_none()) {
    nb::object np = nb::module_::import_("numpy");
    nb::tuple t = nb::tuple(dsm);
    if (nb::len(t) != 5) throw velmora::ValueError("a DSM is (x0, y1, Z, res, support)");
    ms::DsmGrid g;
    g.x0 = glue::py_float(t[0]);
    g.y1 = glue::py_float(t[1]);
    g.res = glue::py_float(t[3]);
    g.Z = grid32(t[2], "the DSM", keep);
    // Support becomes bytes of 0 or 1: counts above zero turn into 1, while zero, negative values
    // and NaN turn into 0.
    nb::object sup = glue::contiguous(np.attr("greater")(np.attr("asarray")(t[4]), 0), "uint8");
    keep.push_back(sup);
    g.support = glue::mat_view(sup);
    if (g.support.size() != g.Z.size())
      throw velmora::ValueError("the DSM's support must have the heights' shape");
    grid = std::move(g);
  }
  // These own the arrays behind x and c, so they must stay in scope until the engine returns.
  nb::object kx, kc;
  auto x = glue::rows_ref<double>(xyz, "float64", "xyz", kx);
  auto c = glue::rows_ref<std::uint8_t>(rgb, "uint8", "rgb", kc);
  const bool sm = glue::py_truth(smooth);
  velmora::Progress pr = glue::progress_fn(progress);
  velmora::Cancel cn = glue::cancel_fn(cancel);
  ms::BuiltMesh r = glue::nogil([&] { return ms::build_mesh(dv, x, c, vx, sm, grid, s, pr, cn); });
  nb::dict out;
  // Moving the matrices lets numpy take over their storage instead of copying it; r's members are
  // not used again.
  out["V"] = nb::cast(std::move(r.V));
  out["F"] = nb::cast(std::move(r.F));
  out["rgb"] = nb::cast(std::move(r.rgb));
  out["normals"] = nb::cast(std::move(r.normals));
  out["seconds"] = nb::float_(nb::cast<double>(time.attr("time")()) - t0);
  return out;
}

}  // namespace

VELMORA_MODULE(meshing, m) {
  glue::init_module(m);
  m.attr("__doc__") =
      "Dung luoi tu ban do do sau (TSDF), giam luoi, mau va phap tuyen dinh, vien ho, "
      "ghi PLY (thay cho module cua nen tang).";
  kSettings.define(m, kSettings.from_env());

  // The 3D mesh of depth maps (reference -> float32 depth, 0: none) of the views.
  m.def("build_mesh", &build_mesh_py, "views"_a, "depth"_a, "xyz"_a, "rgb"_a, "vox"_a,
        "progress"_a.none() = nb::none(), "cancel"_a.none() = nb::none(), "smooth"_a = false,
        "weight_maps"_a.none() = nb::none(), "dsm"_a.none() = nb::none());

  m.def(
      "simplify",
      [](nb::handle V, nb::handle F, long long n, nb::handle progress) -> nb::object {
        (void)progress;
        nb::object kv, kf;
        auto v = glue::rows_ref<double>(V, "float64", "V", kv);
        auto f = glue::rows_ref<std::int32_t>(F, "int32", "F", kf);
        // With nothing to remove, the caller's own objects come back, not the converted arrays:
        // asking for 500 faces of a 300-face mesh returns the same V and F. The inputs have still
        // been converted and checked by then.
        if (n >= (long long)f.rows()) return nb::make_tuple(V, F);
        ms::Mesh r = glue::nogil([&] { return ms::simplify(v, f, n); });
        return nb::make_tuple(nb::cast(std::move(r.V)), nb::cast(std::move(r.F)));
      },
      "V"_a, "F"_a, "n"_a, "progress"_a.none() = nb::none());

  m.def(
      "vertex_normals",
      [](nb::handle V, nb::handle F) {
        nb::object kv, kf;
        auto v = glue::rows_ref<double>(V, "float64", "V", kv);
        auto f = glue::rows_ref<std::int32_t>(F, "int32", "F", kf);
        // The engine's result is complete before nb::cast runs, so the numpy array is created with
        // the interpreter lock held again.
        return nb::cast(glue::nogil([&] { return ms::vertex_normals(v, f); }));
      },
      "V"_a, "F"_a);

  m.def(
      "vertex_colors",
      [](nb::handle V, nb::handle xyz, nb::handle rgb) {
        nb::object kv, kx, kc;
        // The three inputs each need an owner of their own, because any of them may have been
        // converted to a new array.
        auto v = glue::rows_ref<double>(V, "float64", "V", kv);
        auto x = glue::rows_ref<double>(xyz, "float64", "xyz", kx);
        auto c = glue::rows_ref<std::uint8_t>(rgb, "uint8", "rgb", kc);
        return nb::cast(glue::nogil([&] { return ms::vertex_colors(v, x, c); }));
      },
      "V"_a, "xyz"_a, "rgb"_a);

  m.def(
      "boundary_length",
      [](nb::handle V, nb::handle F) {
        nb::object kv, kf;
        auto v = glue::rows_ref<double>(V, "float64", "V", kv);
        auto f = glue::rows_ref<std::int32_t>(F, "int32", "F", kf);
        // The result is a plain C++ value, so nothing here creates a Python object while the lock
        // is released.
        return glue::nogil([&] { return ms::boundary_length(v, f); });
      },
      "V"_a, "F"_a);

  m.def(
      "write_ply",
      [](nb::handle path, nb::handle V, nb::handle F, nb::handle rgb, nb::handle normals) {
        // The path is turned into a C++ string first, since os.fspath needs the interpreter lock
        // and the writing runs without it.
        const std::string p = path_text(path);
        nb::object kv, kf, kc, kn;
        auto v = glue::rows_ref<double>(V, "float64", "V", kv);
        auto f = glue::rows_ref<std::int32_t>(F, "int32", "F", kf);
        // A map with no rows stands for colours or normals that were not given.
        Eigen::Map<const ms::Colors> c(nullptr, 0, 3);
        Eigen::Map<const ms::Normals> nr(nullptr, 0, 3);
        // Assigning to an Eigen map would copy values into the memory it refers to, so placement
        // new is used to point it at the array. kc and kn are declared outside these branches to
        // keep the arrays alive until the file is written.
        if (!rgb.is_none()) new (&c) Eigen::Map<const ms::Colors>(glue::rows_ref<std::uint8_t>(rgb, "uint8", "rgb", kc));
        if (!normals.is_none())
          new (&nr) Eigen::Map<const ms::Normals>(glue::rows_ref<float>(normals, "float32", "normals", kn));
        return glue::nogil([&] { return ms::write_ply(p, v, f, c, nr); });
      },
      "path"_a, "V"_a, "F"_a, "rgb"_a.none() = nb::none(), "normals"_a.none() = nb::none());

  // True when some device's 0.6 x global_mem_size reaches SMOOTH_GPU_BYTES (read now).
  m.def(
      "smooth_fits",
      [](nb::handle devs) {
        const ms::Settings s = kSettings.read();
        // Devices are known only by their global_mem_size attribute, so any object that has it
        // will do. None for devs leaves the list empty.
        std::vector<unsigned long long> mem;
        if (!devs.is_none())
          for (nb::handle d : devs)
            mem.push_back((unsigned long long)glue::py_index(d.attr("global_mem_size")));
        return ms::smooth_fits(mem, s);
      },
      "devs"_a.none());
}
