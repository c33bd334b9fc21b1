// run: the object mode's dense driver, with the host's progress and cancel. A step the
// host replaced on the module (list_images, reconstruct, normalize_frame, the region
// functions, depth_pyramid, in_region, write_points_ply, roi_text, _finish, and
// vobrin.convert_all, sorvil.fuse, sorvil.mesh_with_fallback, velmora.core.gpu's
// available, velmora.dense.kelvash's build) is called through the interpreter with the
// run's Python objects; any other runs in the engine. main: the command line, parsed by
// argparse in the interpreter (usage, help and exit status 2 are Python's own),
// dispatching to the module's drivers as they stand when it runs.
#include <nanobind/stl/string.h>

#include "dense/meshing_settings.hpp"
#include "glue/convert/records.hpp"
#include "glue/host.hpp"
#include "run_steps.hpp"

namespace velmora::tolvane_py {

using namespace nb::literals;

namespace {

nb::object never_fn() {
  static nb::handle f = nb::cpp_function([] { return false; }).release();
  return nb::borrow(f);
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
void wire_steps(tv::RunServices& svc, RunPy& o, const tv::FinishServices& fs) {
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
  // The finishing's replaced steps get the run's objects.
  svc.finish = [&fs, &o](tv::FinishRequest req, const Host& h) {
    o.tex_size = req.tex_size;
    Finishing::In in(o);
    return tv::finish(std::move(req), fs, h);
  };
}

nb::object run(nb::handle folder_or_files, nb::handle out_dir, nb::handle size, nb::handle roi,
               nb::handle iters, nb::handle smooth, nb::handle texture, nb::handle tex_size,
               nb::handle progress, nb::handle cancel, nb::handle multiscale, nb::handle fennik_in,
               nb::handle mesher, nb::handle roi_shape, nb::handle va_lo) {
  // The GPU module loads first: a failure to load ends the run before anything else.
  nb::module_::import_("velmora.core.gpu");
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
  const tv::FinishServices fs = finish_services();
  wire_steps(svc, o, fs);
  run_services().apply(svc);
  outside_steps(svc, kelvash);

  tv::ScanResult r;
  {
    Run::In in(o);
    r = glue::nogil([&] { return tv::run(q, svc, s, host); });
  }
  if (o.result.is_valid()) return o.result;
  return scan_result_py(r);
}

}  // namespace

void bind_run(nb::module_& m) {
  // Module-lifetime, never released: the interpreter may be gone when static destructors run.
  run_record_class = glue::make_record_class(m, "ObjectFennikRecord").release();
  m.def("run", &run, "folder_or_files"_a, "out_dir"_a, "size"_a = 1600, "roi"_a.none() = nb::none(),
        "iters"_a = 6, "smooth"_a = true, "texture"_a = true, "tex_size"_a = 3200,
        "progress"_a.none() = print_fn(), "cancel"_a.none() = never_fn(), "multiscale"_a = true,
        "fennik_in"_a.none() = nb::none(), "mesher"_a = "kin", "roi_shape"_a = "hop",
        "va_lo"_a = false);
  // The replaceable steps as they stand at import, once every one is defined.
  run_services();
  gpu_services();
  kelvash_services();
  glue::bind_cli(m, "velmora.dense._tolvane_cli");
}

}  // namespace velmora::tolvane_py
