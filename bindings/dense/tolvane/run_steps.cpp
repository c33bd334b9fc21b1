// The wrappers of the host's replacements of tolvane.run's steps: each converts the
// engine's arguments (or hands on the objects the host gave or an earlier replaced step
// returned), calls the replacement under the interpreter lock, counted, and converts its
// result back.
#include "run_steps.hpp"

#include <nanobind/stl/string.h>

#include "dense/kelvash_settings.hpp"
#include "glue/convert/records.hpp"
#include "glue/host.hpp"
#include "glue/outside.hpp"

namespace velmora::tolvane_py {

using namespace nb::literals;

namespace {


// The vector is copied first because vec_to_numpy is handed a temporary to take over, while v
// belongs to the engine. The result is one-dimensional, so an empty v gives shape (0).
template <class T>
nb::object array_py(const std::vector<T>& v) {
  return glue::vec_to_numpy(std::vector<T>(v), {v.size()});
}

using S = tv::RunServices;
using glue::step;

// The host's replacements, each called with the arguments the module's own function takes.
std::vector<glue::Services<S>::Entry> run_entries() {
  using Files = std::vector<std::string>;
  // Each entry ties one member of RunServices to the Python name it is replaced under. In the
  // lambda, f is the host's replacement and the rest are the engine's arguments; an unnamed Host
  // or Progress is left aside because the run's own Python objects stand in for it.
  return {
      step<&S::list_images>("list_images",
                            [](nb::handle f, const std::string& folder) {
                              nb::list l = py_list(f(glue::fs_decode(folder)));
                              // Kept as the list itself, so the next replaced step gets the same
                              // object, while the engine goes on with the converted paths.
                              Run::objects().files = l;
                              return paths_of(l);
                            }),
      step<&S::convert_all>("vobrin.convert_all",
                            [](nb::handle f, const Files& files, const std::string& out, const Host&) {
                              RunPy& o = Run::objects();
                              // The list kept so far goes in and the returned one takes its place,
                              // in that order. If list_images gave A and this call gives B, a
                              // replaced reconstruct receives B.
                              nb::list l = py_list(f(o.files_py(files), glue::fs_decode(out), o.progress, o.cancel));
                              o.files = l;
                              return paths_of(l);
                            }),
      step<&S::reconstruct>("reconstruct",
                            [](nb::handle f, const Files& files, const Host&) {
                              RunPy& o = Run::objects();
                              // Stored before it is converted, since normalize_frame hands on this
                              // same dictionary with whatever else the host put in it.
                              o.recon = f(o.files_py(files), o.progress, o.cancel);
                              return reconstruction_of(o.recon);
                            }),
      step<&S::normalize_frame>("normalize_frame",
                                [](nb::handle f, const tv::ObjectReconstruction& r, const Files& files) {
                                  RunPy& o = Run::objects();
                                  // The engine's r is turned into a dictionary only when
                                  // reconstruct was not replaced; otherwise r is ignored in favour
                                  // of the kept object.
                                  nb::object rr = o.recon.is_valid() ? o.recon : nb::object(reconstruction_py(r, o.files_py(files)));
                                  return frame_result_of(f(rr));
                                }),
      step<&S::sphere_region>("sphere_region", [](nb::handle f, double rho) { return *Run::objects().region_back(f(rho)); }),
      step<&S::vis_region>("vis_region",
                           [](nb::handle f, const tv::Points3& X, const std::vector<std::int32_t>& nobs,
                              const std::vector<float>& ang, const Progress&) {
                             // region_back keeps the returned region for in_region and roi_text. A
                             // None becomes an empty optional and leaves the region kept earlier
                             // as it was.
                             return Run::objects().region_back(f(glue::rows_array(X), array_py(nobs), array_py(ang),
                                                        "progress"_a = Run::objects().progress));
                           }),
      step<&S::auto_region>("auto_region",
                            [](nb::handle f, const tv::Points3& X, const Progress&) {
                              return Run::objects().region_back(f(glue::rows_array(X), "progress"_a = Run::objects().progress));
                            }),
      step<&S::auto_roi>("auto_roi",
                         [](nb::handle f, const tv::Points3& X, const Progress&) {
                           return glue::py_float(f(glue::rows_array(X), "progress"_a = Run::objects().progress));
                         }),
      step<&S::depth_pyramid>("depth_pyramid",
                              [](nb::handle f, const tv::ObjectRecord& rec, const std::vector<int>& reg, long long size,
                                 double rho, long long iters, bool multiscale, const Host&) {
                                RunPy& o = Run::objects();
                                // A borrowed pointer: record_py reads through it only while no
                                // Python record exists, so it has to be set before that call. Once
                                // fennik is filled, a later change of rec no longer alters what
                                // the host sees.
                                o.rec = &rec;
                                nb::object ds = f(o.record_py(), nb::cast(reg), size, rho, iters, multiscale,
                                                  o.progress, o.cancel);
                                // views and keep belong to the run and not to this call, so what
                                // is stored in them is still there for the fusing, meshing and
                                // finishing steps.
                                return host_depth_set_of(ds, false, o.views, o.keep);
                              }),
      step<&S::in_region>("in_region",
                          [](nb::handle f, const tv::Points3& P, const tv::KeepRegion& g) {
                            // g is converted only when no region object is kept yet; after that
                            // the kept object is passed whatever g holds.
                            return glue::truths(f(glue::rows_array(P), Run::objects().region_py(g)));
                          }),
      step<&S::fuse>("sorvil.fuse",
                     [](nb::handle f, const tv::DepthMaps& maps, const tv::Masks& masks, const ViewList& views,
                        double voxel) {
                       RunPy& o = Run::objects();
                       // Maps and masks are converted afresh on each call, unlike the views, which
                       // come from the run's cache.
                       auto [fm, mk] = fuse_inputs_py(maps, masks);
                       nb::object r = f(fm, mk, o.views_py(views), "voxel"_a = voxel);
                       // Both arrays are kept before conversion. As cloud_py does nothing once xyz
                       // is set, the PLY writer, the mesher and the finishing then hand on these
                       // very arrays.
                       o.xyz = nb::borrow(r[0]);
                       o.rgb = nb::borrow(r[1]);
                       return fused_of(o.xyz, o.rgb);
                     }),
      step<&S::write_points_ply>("write_points_ply",
                                 [](nb::handle f, const std::string& path, const tv::Points3& xyz,
                                    const meshing::Colors& rgb) {
                                   RunPy& o = Run::objects();
                                   // Must come before the call below, which reads o.xyz and o.rgb;
                                   // it fills both when fuse was not replaced.
                                   o.cloud_py(xyz, rgb);
                                   f(glue::fs_decode(path), o.xyz, o.rgb);
                                 }),
      step<&S::roi_text>("roi_text",
                         [](nb::handle f, const tv::KeepRegion& g) {
                           // str() is applied to whatever comes back, so a result that is not text
                           // is turned into text before the cast.
                           return nb::cast<std::string>(nb::str(nb::handle(f(Run::objects().region_py(g)))));
                         }),
      step<&S::mesh_with_fallback>(
          "sorvil.mesh_with_fallback",
          [](nb::handle f, const ViewList& views, const MapList& dmaps, const tv::Points3& xyz,
             const meshing::Colors& rgb, double vox, bool smooth, const std::vector<gpu::Device>& devs, const Host&) {
            RunPy& o = Run::objects();
            o.cloud_py(xyz, rgb);
            // The host's own device list goes on unchanged if available was replaced, even an
            // empty one; otherwise the engine's devices are converted.
            nb::object dv = o.devs.is_valid() ? o.devs : nb::object(nb::cast(devs));
            nb::object r = f(o.views_py(views), o.dmaps_py(dmaps), o.xyz, o.rgb, vox, nb::bool_(smooth), dv,
                             o.progress, o.cancel);
            // Only the first item of the result is used. mesh_back converts it before keeping it,
            // so a mesh that fails to convert is not handed to the finishing.
            return o.mesh_back(r[0]);
          }),
      step<&S::finish>("_finish",
                       [](nb::handle f, const tv::FinishRequest& q, const Host&) {
                         RunPy& o = Run::objects();
                         // Needed by record_py below in a run where no replaced depth_pyramid has
                         // set the record.
                         o.rec = q.fennik;
                         MapList dm;
                         // dmaps_py takes a list of pairs, so the request's maps are regrouped;
                         // copying a cv::Mat shares its pixels.
                         for (const auto& [i, d] : *q.dmaps) dm.emplace_back((int)i, d);
                         o.cloud_py(*q.xyz, *q.rgb);
                         nb::object mesh = o.mesh.is_valid() ? o.mesh : nb::object(mesh_py(q.mesh));
                         o.result = f(mesh, path_py(q.out), o.views_py(q.views), o.dmaps_py(dm), o.record_py(),
                                      (long long)q.size, (long long)q.tex_size, nb::bool_(q.texture), o.xyz, o.rgb,
                                      nb::bool_(q.va_lo), glue::fact_py(q.info), o.progress, o.cancel, q.t0);
                         // What the host returned stays in o.result as a Python object, and the
                         // engine only gets an empty record to carry on with.
                         return tv::ScanResult{};
                       }),
  };
}

}  // namespace

// A handle owns no reference, so whoever sets it must keep the class alive elsewhere.
nb::handle run_record_class;

// The table is built on the first call, which therefore decides the moment it captures. It is
// allocated and never freed, so no destructor touches Python objects while the process exits.
glue::Services<S>& run_services() {
  static glue::Services<S>* table = new glue::Services<S>(module(), run_entries());
  return *table;
}


namespace {

// velmora.core.gpu's device list as the host replaced it: the list is kept for the run.
std::vector<glue::Services<S>::Entry> gpu_entries() {
  return {step<&S::available>("available", [](nb::handle f) {
    nb::object l = f();
    // Kept before the truth test, so an empty list also reaches a replaced mesh_with_fallback as
    // the host made it.
    Run::objects().devs = l;
    std::vector<gpu::Device> out;
    if (!glue::py_truth(l)) return out;
    for (nb::handle d : l) out.push_back(device_of(d));
    // A host's list that tests true but holds nothing the engine knows still counts.
    if (out.empty()) out.push_back(gpu::Device{});
    return out;
  })};
}

// kelvash's closed mesher as the host replaced it: the run's views and depth maps as the
// host sees them, the mesh it returns kept for the finishing.
std::vector<glue::Services<S>::Entry> kelvash_entries() {
  return {step<&S::build_closed>(
      "build", [](nb::handle f, const ViewList& views, const MapList& dmaps, const Host&) {
        RunPy& o = Run::objects();
        return o.mesh_back(f(o.views_py(views), o.dmaps_py(dmaps), "progress"_a = o.progress));
      })};
}

}  // namespace

glue::Outside<S>& gpu_services() {
  static glue::Outside<S>* table = new glue::Outside<S>("velmora.core.gpu", gpu_entries());
  return *table;
}

glue::Outside<S>& kelvash_services() {
  static glue::Outside<S>* table = new glue::Outside<S>("velmora.dense.kelvash", kelvash_entries());
  return *table;
}

// The order matters: the engine's mesher is installed first and the host's replacement, if there
// is one, is applied over it at the end.
void outside_steps(tv::RunServices& svc, nb::handle kelvash) {
  gpu_services().apply(svc);
  // The closed mesher, loaded at the meshing step, so that a module that cannot be loaded
  // fails there; a host's replacement in the module the run finds loaded.
  svc.build_closed = [](const ViewList& v, const MapList& d, const Host& h) {
    kelvash::Settings ks;
    {
      // The lock is held only while the constants are read into ks; the braces release it before
      // the long meshing below.
      nb::gil_scoped_acquire gil;
      ks = kelvash_py::settings_from(nb::module_::import_("velmora.dense.kelvash"));
    }
    return tv::closed_mesh(v, d, ks, h.progress);
  };
  if (!kelvash.is_none()) kelvash_services().apply(svc);
}

}  // namespace velmora::tolvane_py
