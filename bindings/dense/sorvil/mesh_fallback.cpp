// mesh_with_fallback: the 3D mesh through the mesh module (bound when the call runs, so
// a module a host puts in its place, or an operation it replaces, is the one used).
#include <nanobind/stl/string.h>

#include <string>

#include "binding.hpp"
#include "dense/sorvil/mesh_fallback.hpp"
#include "glue/host.hpp"

namespace velmora::sorvil_py {

using namespace nb::literals;

// Wraps the Python operations as callbacks and leaves the choice and order of builds to
// sv::mesh_with_fallback. The mesh does not travel through that function: each build stores it in
// the local mesh captured by reference, so a later build replaces an earlier one.
void bind_mesh_fallback(nb::module_& m) {
  m.def(
      "mesh_with_fallback",
      [](nb::handle views, nb::handle depth, nb::handle xyz, nb::handle rgb, nb::handle vox,
         nb::handle smooth, nb::handle devs, nb::handle progress, nb::handle cancel,
         nb::handle weight_maps, nb::handle dsm) {
        nb::object meshing = nb::module_::import_("velmora.dense.meshing");
        nb::object prog = progress.is_none() ? nb::module_::import_("builtins").attr("print")
                                             : nb::borrow(progress);
        nb::object mesh;
        const bool want = glue::py_truth(smooth);
        sv::MeshBuilder ops;
        ops.smooth_fits = [&] {
          return glue::py_truth(glue::py_call(meshing.attr("smooth_fits"), devs));
        };
        ops.smooth_gpu_bytes = [&] { return glue::py_float(meshing.attr("SMOOTH_GPU_BYTES")); };
        // Passes on the caller's own smooth object when sm matches its truth value, otherwise
        // False: with smooth=1, a build asked to smooth receives 1 and a retry without smoothing
        // receives False. The dsm keyword is given only when asked for.
        ops.build = [&](bool sm, bool with_dsm) {
          nb::object build = meshing.attr("build_mesh");
          if (with_dsm)
            mesh = glue::py_call(build, views, depth, xyz, rgb, vox, "progress"_a = prog,
                                 "cancel"_a = cancel, "smooth"_a = sm == want ? nb::borrow(smooth) : nb::bool_(false),
                                 "weight_maps"_a = weight_maps, "dsm"_a = dsm);
          else
            mesh = glue::py_call(build, views, depth, xyz, rgb, vox, "progress"_a = prog,
                                 "cancel"_a = cancel, "smooth"_a = false,
                                 "weight_maps"_a = weight_maps);
        };
        // Tells failures that may be handled from those that must pass through, and fills message
        // for the former.
        ops.ordinary = [](const std::exception_ptr& e, std::string& message) {
          try {
            std::rethrow_exception(e);
          } catch (nb::python_error& pe) {
            // KeyboardInterrupt and SystemExit do not derive from Exception, so they give false
            // here. The Python case has to be caught first, because python_error is itself a
            // std::exception.
            if (!pe.matches(PyExc_Exception)) return false;
            message = nb::cast<std::string>(nb::str(pe.value()));
            return true;
          } catch (const std::exception& ce) {
            message = ce.what();
            return true;
          }
        };
        const sv::MeshOutcome r = sv::mesh_with_fallback(
            want, ops, [&](const std::string& line) { prog(line); },
            [&] { return glue::py_truth(cancel()); });
        // The given flag when nothing was skipped (the first build ran as asked).
        nb::object flag = r.reason ? nb::object(nb::bool_(false)) : nb::borrow(smooth);
        // Built from pointer and length, so the text does not end early at a null character.
        nb::object reason = r.reason ? nb::object(nb::str(r.reason->c_str(), r.reason->size())) : nb::none();
        return nb::make_tuple(mesh, flag, reason);
      },
      "views"_a.none(), "depth"_a.none(), "xyz"_a.none(), "rgb"_a.none(), "vox"_a.none(),
      "smooth"_a.none(), "devs"_a.none(), "progress"_a.none() = nb::none(),
      "cancel"_a = nb::cpp_function([] { return false; }), "weight_maps"_a.none() = nb::none(),
      "dsm"_a.none() = nb::none());
}

}  // namespace velmora::sorvil_py
