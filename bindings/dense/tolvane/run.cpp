// run: the object mode's dense driver, with the host's progress and cancel. A step the
// host replaced on the module (list_images, reconstruct, normalize_frame, the region
// functions, depth_pyramid, in_region, write_points_ply, roi_text, _finish, and
// vobrin.convert_all, sorvil.fuse, sorvil.mesh_with_fallback, velmora.core.gpu's
// available, velmora.dense.kelvash's build) is called through the interpreter with the
// run's Python objects; any other runs in the engine. main: the command line, parsed by
// argparse in the interpreter (usage, help and exit status 2 are Python's own),
// dispatching to the module's drivers as they stand when it runs.
#include <nanobind/stl/string.h>

#include "binding.hpp"
#include "dense/kelvash_settings.hpp"
#include "dense/meshing_settings.hpp"
#include "glue/convert/depth.hpp"
#include "glue/convert/records.hpp"
#include "glue/host.hpp"

namespace velmora::tolvane_py {

using namespace nb::literals;

namespace {

using ViewList = std::vector<std::pair<int, sorvil::View>>;
using MapList = std::vector<std::pair<int, cv::Mat>>;

// Module-lifetime objects, never released: the interpreter may be gone when static
// destructors run.
nb::handle record_class;

nb::object never_fn() {
  static nb::handle f = nb::cpp_function([] { return false; }).release();
  return nb::borrow(f);
}

// The Python objects of one run, so that a replaced step gets the very objects the host's
// other replaced steps returned, and engine values are converted once.
struct RunPy {
  nb::object progress, cancel;
  nb::object files;   // the photo list as the host's list or the converter gave it
  nb::object recon;   // the reconstruction dictionary of a replaced reconstruct
  nb::object record;  // the record, once converted
  const tv::ObjectRecord* rec = nullptr;
  nb::object region;  // the region object of a replaced region step
  nb::object ds;      // the depth set of a replaced depth_pyramid
  nb::object views;   // the depth set's views
  nb::object dmaps, xyz, rgb, mesh, devs;
  nb::object result;  // what a replaced _finish returned
  std::vector<nb::object> keep;

  nb::object record_py() {
    if (!record.is_valid()) record = tolvane_py::record_py(*rec, record_class, true);
    return record;
  }
  // The depth set's views: the host's depth set's own, else the engine's converted once.
  nb::object views_py(const ViewList& v) {
    if (!views.is_valid()) views = tolvane_py::views_py(v);
    return views;
  }
  nb::object views_py(const texturing::ViewSet* v) {
    if (!views.is_valid()) {
      nb::dict d;
      if (v)
        for (const auto& [id, x] : *v) d[nb::int_(id)] = view_py(*x);
      views = d;
    }
    return views;
  }
};

RunPy*& current() {
  thread_local RunPy* p = nullptr;
  return p;
}
RunPy& cur() { return *current(); }

nb::object files_obj(const std::vector<std::string>& files) {
  RunPy& o = cur();
  return o.files.is_valid() ? o.files : nb::object(paths_py(files));
}

nb::object region_obj(const tv::KeepRegion& g) {
  RunPy& o = cur();
  if (!o.region.is_valid()) o.region = region_py(g);
  return o.region;
}
// A region a replaced step returned: its object kept for the later replaced steps.
std::optional<tv::KeepRegion> region_back(nb::handle r) {
  if (r.is_none()) return std::nullopt;
  cur().region = nb::borrow(r);
  return region_of(r);
}

nb::object dmaps_obj(const MapList& m) {
  RunPy& o = cur();
  if (!o.dmaps.is_valid()) o.dmaps = maps_py(m);
  return o.dmaps;
}
void cloud_py(const tv::Points3& xyz, const meshing::Colors& rgb) {
  RunPy& o = cur();
  if (!o.xyz.is_valid()) {
    o.xyz = glue::verts_py(xyz);
    o.rgb = glue::colours_py(rgb);
  }
}

tv::ObjectMesh mesh_back(nb::handle d) {
  tv::ObjectMesh m = mesher_mesh_of(d);
  cur().mesh = nb::borrow(d);
  return m;
}

nb::object points_count_py(const std::vector<std::int32_t>& nobs) {
  std::vector<std::int32_t> n = nobs;
  const size_t p = n.size();
  return glue::vec_to_numpy(std::move(n), {p});
}
nb::object angles_py(const std::vector<float>& ang) {
  std::vector<float> a = ang;
  const size_t q = a.size();
  return glue::vec_to_numpy(std::move(a), {q});
}

glue::Services<tv::RunServices>& services() {
  using S = tv::RunServices;
  using glue::PyRef;
  static glue::Services<S>* table = nullptr;
  if (table) return *table;
  std::vector<glue::Services<S>::Entry> e = {
      {"list_images",
       [](S& t, nb::handle fn) {
         t.list_images = [f = PyRef(fn)](const std::string& folder) {
           return hosted([&] {
             nb::list l = py_list(f.get()(glue::fs_decode(folder)));
             cur().files = l;
             return paths_of(l);
           });
         };
       }},
      {"vobrin.convert_all",
       [](S& t, nb::handle fn) {
         t.convert_all = [f = PyRef(fn)](const std::vector<std::string>& files, const std::string& out,
                                         const Host&) {
           return hosted([&] {
             RunPy& o = cur();
             nb::list l = py_list(f.get()(files_obj(files), glue::fs_decode(out), o.progress, o.cancel));
             o.files = l;
             return paths_of(l);
           });
         };
       }},
      {"reconstruct",
       [](S& t, nb::handle fn) {
         t.reconstruct = [f = PyRef(fn)](const std::vector<std::string>& files, const Host&) {
           return hosted([&] {
             RunPy& o = cur();
             o.recon = f.get()(files_obj(files), o.progress, o.cancel);
             return reconstruction_of(o.recon);
           });
         };
       }},
      {"normalize_frame",
       [](S& t, nb::handle fn) {
         t.normalize_frame = [f = PyRef(fn)](const tv::ObjectReconstruction& r,
                                             const std::vector<std::string>& files) {
           return hosted([&] {
             RunPy& o = cur();
             nb::object rr = o.recon.is_valid() ? o.recon : nb::object(reconstruction_py(r, files_obj(files)));
             return frame_result_of(f.get()(rr));
           });
         };
       }},
      {"sphere_region",
       [](S& t, nb::handle fn) {
         t.sphere_region = [f = PyRef(fn)](double rho) { return hosted([&] { return *region_back(f.get()(rho)); }); };
       }},
      {"vis_region",
       [](S& t, nb::handle fn) {
         t.vis_region = [f = PyRef(fn)](const tv::Points3& X, const std::vector<std::int32_t>& nobs,
                                        const std::vector<float>& ang, const Progress&) {
           return hosted([&] {
             return region_back(
                 f.get()(glue::rows_array(X), points_count_py(nobs), angles_py(ang), "progress"_a = cur().progress));
           });
         };
       }},
      {"auto_region",
       [](S& t, nb::handle fn) {
         t.auto_region = [f = PyRef(fn)](const tv::Points3& X, const Progress&) {
           return hosted([&] { return region_back(f.get()(glue::rows_array(X), "progress"_a = cur().progress)); });
         };
       }},
      {"auto_roi",
       [](S& t, nb::handle fn) {
         t.auto_roi = [f = PyRef(fn)](const tv::Points3& X, const Progress&) {
           return hosted([&] { return glue::py_float(f.get()(glue::rows_array(X), "progress"_a = cur().progress)); });
         };
       }},
      {"depth_pyramid",
       [](S& t, nb::handle fn) {
         t.depth_pyramid = [f = PyRef(fn)](const tv::ObjectRecord& rec, const std::vector<int>& reg,
                                           long long size, double rho, long long iters, bool multiscale,
                                           const Host&) {
           return hosted([&] {
             RunPy& o = cur();
             o.rec = &rec;
             nb::object ds = f.get()(o.record_py(), nb::cast(reg), size, rho, iters, multiscale, o.progress,
                                     o.cancel);
             o.ds = ds;
             return host_depth_set_of(ds, o.views, o.keep);
           });
         };
       }},
      {"in_region",
       [](S& t, nb::handle fn) {
         t.in_region = [f = PyRef(fn)](const tv::Points3& P, const tv::KeepRegion& g) {
           return hosted([&] { return glue::truths(f.get()(glue::rows_array(P), region_obj(g))); });
         };
       }},
      {"sorvil.fuse",
       [](S& t, nb::handle fn) {
         t.fuse = [f = PyRef(fn)](const tv::DepthMaps& maps, const tv::Masks& masks, const ViewList& views,
                                  double voxel) {
           return hosted([&] {
             RunPy& o = cur();
             auto [fm, mk] = fuse_inputs_py(maps, masks);
             nb::object r = f.get()(fm, mk, o.views_py(views), "voxel"_a = voxel);
             o.xyz = nb::borrow(r[0]);
             o.rgb = nb::borrow(r[1]);
             return fused_of(o.xyz, o.rgb);
           });
         };
       }},
      {"write_points_ply",
       [](S& t, nb::handle fn) {
         t.write_points_ply = [f = PyRef(fn)](const std::string& path, const tv::Points3& xyz,
                                              const meshing::Colors& rgb) {
           hosted([&] {
             cloud_py(xyz, rgb);
             f.get()(glue::fs_decode(path), cur().xyz, cur().rgb);
           });
         };
       }},
      {"roi_text",
       [](S& t, nb::handle fn) {
         t.roi_text = [f = PyRef(fn)](const tv::KeepRegion& g) {
           return hosted([&] { return nb::cast<std::string>(nb::str(nb::handle(f.get()(region_obj(g))))); });
         };
       }},
      {"sorvil.mesh_with_fallback",
       [](S& t, nb::handle fn) {
         t.mesh_with_fallback = [f = PyRef(fn)](const ViewList& views, const MapList& dmaps, const tv::Points3& xyz,
                                                const meshing::Colors& rgb, double vox, bool smooth,
                                                const std::vector<gpu::Device>& devs, const Host&) {
           return hosted([&] {
             RunPy& o = cur();
             cloud_py(xyz, rgb);
             nb::object dv = o.devs.is_valid() ? o.devs : nb::object(nb::cast(devs));
             nb::object r = f.get()(o.views_py(views), dmaps_obj(dmaps), o.xyz, o.rgb, vox, nb::bool_(smooth), dv,
                                    o.progress, o.cancel);
             return mesh_back(r[0]);
           });
         };
       }},
      {"_finish",
       [](S& t, nb::handle fn) {
         t.finish = [f = PyRef(fn)](tv::FinishRequest q, const Host&) {
           return hosted([&] {
             RunPy& o = cur();
             o.rec = q.fennik;
             MapList dm;
             for (const auto& [i, d] : *q.dmaps) dm.emplace_back((int)i, d);
             cloud_py(*q.xyz, *q.rgb);
             nb::object mesh = o.mesh.is_valid() ? o.mesh : nb::object(mesh_py(q.mesh));
             o.result = f.get()(mesh, path_py(q.out), o.views_py(q.views), dmaps_obj(dm), o.record_py(),
                                (long long)q.size, (long long)q.tex_size, nb::bool_(q.texture), o.xyz, o.rgb,
                                nb::bool_(q.va_lo), glue::fact_py(q.info), o.progress, o.cancel, q.t0);
             return tv::ScanResult{};
           });
         };
       }},
  };
  table = new glue::Services<S>(module(), std::move(e));
  return *table;
}

// The run's request from its arguments; a photo list given is kept as the caller's list.
tv::RunRequest request_of(RunPy& o, nb::handle folder_or_files, nb::handle out_dir, nb::handle size,
                          nb::handle roi, nb::handle iters, nb::handle smooth, nb::handle texture,
                          nb::handle tex_size, nb::handle multiscale, nb::handle fennik_in, nb::handle mesher,
                          nb::handle roi_shape, nb::handle va_lo) {
  tv::RunRequest q;
  if (is_path_like(folder_or_files)) {
    q.folder = glue::fs_path(folder_or_files);
  } else {
    o.files = py_list(folder_or_files);
    q.files = paths_of(o.files);
  }
  nb::object out = to_path(out_dir);
  q.out_dir = glue::fs_path(out);
  q.cloud_text = nb::cast<std::string>(nb::str(nb::handle(out / nb::str("dam_may.ply"))));
  q.convert_dir = glue::fs_path(out / nb::str("anh_chuyen_doi"));
  q.size = glue::py_index(size);
  if (!roi.is_none()) q.roi = glue::py_float(roi);
  q.iters = glue::py_index(iters);
  q.smooth = glue::py_truth(smooth);
  q.texture = glue::py_truth(texture);
  q.tex_size = glue::py_index(tex_size);
  q.multiscale = glue::py_truth(multiscale);
  if (glue::py_truth(fennik_in)) {
    q.fennik_in = glue::fs_path(fennik_in);
    q.fennik_in_text = nb::cast<std::string>(nb::str(fennik_in));
  }
  q.mesher = nb::cast<std::string>(nb::str(mesher));
  q.roi_shape = nb::cast<std::string>(nb::str(roi_shape));
  q.va_lo = glue::py_truth(va_lo);
  return q;
}

// The steps run replaces in the engine's own table to hand the run's Python objects on:
// the conversion's photo list, the depth pyramid's and the finishing's host steps.
void wire_steps(tv::RunServices& svc, RunPy& o, FinishPy& fp, const tv::FinishServices& fs) {
  // The photo list the host's later steps see keeps the caller's own entries for the
  // photographs that pass through, as the conversion module hands back.
  svc.convert_all = [&o, inner = svc.convert_all](const std::vector<std::string>& files,
                                                  const std::string& out_folder, const Host& h) {
    std::vector<std::string> done = inner(files, out_folder, h);
    nb::gil_scoped_acquire gil;
    o.files = converted_files_py(o.files, files, done);
    return done;
  };
  // The depth pyramid with its steps as the host holds them (make_views, pick_sources,
  // lift_init, the device list, the module's constants), built when the run gets there.
  svc.depth_pyramid = [&o](const tv::ObjectRecord& rec, const std::vector<int>& reg, long long size,
                           double rho, long long iters, bool multiscale, const Host& h) {
    tv::PyramidServices ps;
    {
      nb::gil_scoped_acquire gil;
      o.rec = &rec;
      ps = pyramid_services([&o] { return o.record_py(); }, rec, h);
    }
    return tv::depth_pyramid(rec, reg, size, rho, iters, multiscale, h, ps);
  };
  svc.finish = [&fs, &fp, &o](tv::FinishRequest req, const Host& h) {
    {
      nb::gil_scoped_acquire gil;
      for (auto [from, to] : {std::pair{&o.mesh, &fp.mesh}, {&o.views, &fp.views}, {&o.dmaps, &fp.dmaps},
                              {&o.record, &fp.fennik}, {&o.xyz, &fp.xyz}, {&o.rgb, &fp.rgb}})
        if (from->is_valid()) *to = *from;
      fp.tex_size = req.tex_size;
    }
    FinishScope scope(fp);
    return tv::finish(std::move(req), fs, h);
  };
}

// velmora.core.gpu's device list and kelvash's closed mesher: the host's when replaced.
void outside_steps(tv::RunServices& svc, nb::handle gpu_mod, nb::handle kelvash) {
  nb::object avail = gpu_mod.attr("available");
  if (!glue::is_own_function(avail, "velmora.core.gpu", "available")) {
    svc.available = [f = glue::PyRef(avail)] {
      return hosted([&] {
        nb::object l = f.get()();
        cur().devs = l;
        std::vector<gpu::Device> out;
        if (!glue::py_truth(l)) return out;
        for (nb::handle d : l) out.push_back(device_of(d));
        // A host's list that tests true but holds nothing the engine knows still counts.
        if (out.empty()) out.push_back(gpu::Device{});
        return out;
      });
    };
  }
  // The closed mesher as its module holds it when the run reaches it.
  nb::object build = kelvash.is_none() ? nb::object() : nb::object(kelvash.attr("build"));
  if (build.is_valid() && !glue::is_own_function(build, "velmora.dense.kelvash", "build")) {
    svc.build_closed = [f = glue::PyRef(build)](const ViewList& views, const MapList& dmaps, const Host&) {
      return hosted([&] {
        RunPy& o = cur();
        return mesh_back(f.get()(o.views_py(views), dmaps_obj(dmaps), "progress"_a = o.progress));
      });
    };
    return;
  }
  // Loaded at the meshing step, so that a module that cannot be loaded fails there.
  svc.build_closed = [](const ViewList& v, const MapList& d, const Host& h) {
    kelvash::Settings ks;
    {
      nb::gil_scoped_acquire gil;
      ks = kelvash_py::settings_from(nb::module_::import_("velmora.dense.kelvash"));
    }
    return tv::closed_mesh(v, d, ks, h.progress);
  };
}

nb::object run(nb::handle folder_or_files, nb::handle out_dir, nb::handle size, nb::handle roi,
               nb::handle iters, nb::handle smooth, nb::handle texture, nb::handle tex_size,
               nb::handle progress, nb::handle cancel, nb::handle multiscale, nb::handle fennik_in,
               nb::handle mesher, nb::handle roi_shape, nb::handle va_lo) {
  // The GPU module loads first: a failure to load ends the run before anything else.
  nb::object gpu_mod = nb::module_::import_("velmora.core.gpu");
  RunPy o;
  o.progress = progress.is_none() ? print_fn() : nb::borrow(progress);
  o.cancel = cancel.is_none() ? never_fn() : nb::borrow(cancel);
  const tv::Settings s = settings().read();
  const tv::RunRequest q = request_of(o, folder_or_files, out_dir, size, roi, iters, smooth, texture, tex_size,
                                      multiscale, fennik_in, mesher, roi_shape, va_lo);
  glue::PyHost py(o.progress, cancel, nb::none(), nb::none(), nb::none());
  Host host;
  py.fill(host);

  tv::EngineSettings es;
  es.exts = text_set(module().attr("EXTS"));
  es.meshing = meshing_py::settings_from(nb::module_::import_("velmora.dense.meshing"));
  nb::object kelvash = loaded_module("velmora.dense.kelvash");
  tv::RunServices svc = tv::engine_run_services(es, s);
  FinishPy fp;
  fp.progress = o.progress;
  fp.cancel = o.cancel;
  const tv::FinishServices fs = finish_services();
  wire_steps(svc, o, fp, fs);
  services().apply(svc);
  outside_steps(svc, gpu_mod, kelvash);

  tv::ScanResult r;
  {
    glue::SetFor<RunPy*> in(current(), &o);
    r = glue::nogil([&] { return tv::run(q, svc, s, host); });
  }
  if (o.result.is_valid()) return o.result;
  return scan_result_py(r);
}

}  // namespace

void bind_run(nb::module_& m) {
  record_class = glue::make_record_class(m, "ObjectFennikRecord").release();
  m.def("run", &run, "folder_or_files"_a, "out_dir"_a, "size"_a = 1600, "roi"_a.none() = nb::none(),
        "iters"_a = 6, "smooth"_a = true, "texture"_a = true, "tex_size"_a = 3200,
        "progress"_a.none() = print_fn(), "cancel"_a.none() = never_fn(), "multiscale"_a = true,
        "fennik_in"_a.none() = nb::none(), "mesher"_a = "kin", "roi_shape"_a = "hop",
        "va_lo"_a = false);
  // The replaceable steps as they stand at import, once every one is defined.
  services();
  m.def(
      "main",
      [](nb::handle argv) {
        nb::object cli = nb::module_::import_("velmora.dense._tolvane_cli");
        return cli.attr("main")(argv, "module"_a = nb::borrow(module()));
      },
      "argv"_a.none() = nb::none());
}

}  // namespace velmora::tolvane_py
