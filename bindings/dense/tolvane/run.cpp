// run: the object mode's dense driver, with the host's progress and cancel. A step the
// host replaced on the module (list_images, reconstruct, normalize_frame, the region
// functions, depth_pyramid, in_region, write_points_ply, roi_text, _finish, and
// vobrin.convert_all, sorvil.fuse, sorvil.mesh_with_fallback, velmora.core.gpu's
// available, velmora.dense.kelvash's build) is called through the interpreter with the
// run's Python objects; any other runs in the engine. main: the command line, parsed by
// argparse in the interpreter (usage, help and exit status 2 are Python's own),
// dispatching to the module's drivers as they stand when it runs.
#include <nanobind/stl/string.h>

#include <filesystem>

#include "base/errors.hpp"
#include "binding.hpp"
#include "dense/kelvash_settings.hpp"
#include "dense/meshing_settings.hpp"
#include "dense/sorvil/depth_run.hpp"
#include "dense/tolvane/object_run.hpp"
#include "glue/convert/arrays.hpp"
#include "glue/convert/eigen.hpp"
#include "glue/convert/records.hpp"
#include "glue/convert/depth.hpp"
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
  const ViewList* views_of = nullptr;
  nb::object dmaps, xyz, rgb, mesh, devs;
  nb::object result;  // what a replaced _finish returned
  std::vector<nb::object> keep;

  nb::object record_py() {
    if (!record.is_valid()) record = to_record(*rec);
    return record;
  }
  nb::object views_py() {
    if (!views.is_valid()) views = tolvane_py::views_py(*views_of);
    return views;
  }
  static nb::object to_record(const tv::ObjectRecord& r);
};

RunPy*& current() {
  thread_local RunPy* p = nullptr;
  return p;
}
RunPy& cur() { return *current(); }

template <class T, int C>
Eigen::Matrix<T, Eigen::Dynamic, C, Eigen::RowMajor> matrix_of(nb::handle a, const char* dtype,
                                                               const char* what) {
  using M = Eigen::Matrix<T, Eigen::Dynamic, C, Eigen::RowMajor>;
  if (a.is_none()) return M(0, C);
  nb::object c = glue::contiguous(np().attr("asarray")(a), dtype);
  const size_t size = glue::py_index(c.attr("size"));
  if (size % C) throw ValueError(std::string(what) + " must have " + std::to_string(C) + " columns");
  cv::Mat m = glue::mat_view(c.attr("reshape")(-1));
  M out((Eigen::Index)(size / C), C);
  std::memcpy(out.data(), m.data, size * sizeof(T));
  return out;
}

nb::object RunPy::to_record(const tv::ObjectRecord& r) {
  nb::object o = record_class();
  const size_t n = r.size();
  std::vector<tv::Mat3> R, K;
  tv::Points3 C((Eigen::Index)n, 3);
  std::vector<double> f, wh;
  nb::list paths;
  for (size_t i = 0; i < n; ++i) {
    const scene::Camera& c = r.camera(i);
    R.push_back(c.R);
    K.push_back(c.K);
    C.row((Eigen::Index)i) = c.C.transpose();
    f.push_back(c.f);
    paths.append(glue::fs_decode(c.path));
    wh.push_back(i < r.wh.size() ? r.wh[i][0] : 0.0);
    wh.push_back(i < r.wh.size() ? r.wh[i][1] : 0.0);
  }
  o.attr("R") = mats_py(R);
  o.attr("C") = points_py(C);
  o.attr("f") = glue::vec_to_numpy(std::move(f), {n});
  o.attr("K") = mats_py(K);
  o.attr("X") = points_py(r.rec.points);
  std::vector<double> k = r.k();
  const size_t nk = k.size();
  o.attr("k") = glue::vec_to_numpy(std::move(k), {nk});
  o.attr("paths") = paths;
  o.attr("origin") = glue::vec_to_numpy(std::vector<double>{0.0, 0.0}, {2});
  o.attr("epsg") = 0;
  o.attr("_wh") = glue::vec_to_numpy(std::move(wh), {n, 2});
  if (r.nobs && r.ang) {
    std::vector<std::int32_t> nobs = *r.nobs;
    std::vector<float> ang = *r.ang;
    const size_t p = nobs.size(), q = ang.size();
    o.attr("nobs") = glue::vec_to_numpy(std::move(nobs), {p});
    o.attr("ang") = glue::vec_to_numpy(std::move(ang), {q});
  }
  return o;
}

nb::list str_list(const std::vector<std::string>& v) {
  nb::list l;
  for (const std::string& s : v) l.append(glue::fs_decode(s));
  return l;
}
std::vector<std::string> path_list(nb::handle seq) {
  std::vector<std::string> out;
  for (nb::handle x : seq) out.push_back(glue::fs_path(x));
  return out;
}

tv::ObjectReconstruction reconstruction_of(nb::handle r) {
  tv::ObjectReconstruction o;
  o.reg = int_list(r["reg"]);
  o.Rwc = mat3_list(r["Rwc"]);
  o.C = points3_of(r["C"]);
  o.f = glue::py_float(r["f"]);
  const std::vector<double> k = glue::doubles(r["k"]);
  o.k = Eigen::Vector2d(k.size() > 0 ? k[0] : 0.0, k.size() > 1 ? k[1] : 0.0);
  o.X = points3_of(r["X"]);
  o.err = glue::doubles(r["err"]);
  o.K = mat3_list(r["K"]);
  const std::vector<double> wh = glue::doubles(r["wh"]);
  for (size_t i = 0; i + 1 < wh.size(); i += 2) {
    tv::ImageInfo info;
    info.w = (long long)wh[i];
    info.h = (long long)wh[i + 1];
    o.info.push_back(info);
  }
  for (std::int64_t v : glue::int64s(r["nobs"])) o.nobs.push_back((std::int32_t)v);
  for (double v : glue::doubles(r["ang"])) o.ang.push_back((float)v);
  return o;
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

nb::dict maps_py(const MapList& m) {
  nb::dict d;
  for (const auto& [i, x] : m) d[nb::int_(i)] = glue::mat_to_numpy(x);
  return d;
}
nb::object dmaps_obj(const MapList& m) {
  RunPy& o = cur();
  if (!o.dmaps.is_valid()) o.dmaps = maps_py(m);
  return o.dmaps;
}
nb::object cloud_py(const tv::Points3& xyz, const meshing::Colors& rgb) {
  RunPy& o = cur();
  if (!o.xyz.is_valid()) {
    o.xyz = matrix_py(xyz);
    o.rgb = matrix_py(rgb);
  }
  return o.xyz;
}

tv::ObjectMesh mesh_of(nb::handle d) {
  tv::ObjectMesh m;
  m.V = matrix_of<double, 3>(d["V"], "float64", "V");
  m.F = matrix_of<std::int32_t, 3>(d["F"], "int32", "F");
  nb::object rgb = nb::borrow(d).attr("get")("rgb");
  m.rgb = matrix_of<std::uint8_t, 3>(rgb, "uint8", "rgb");
  nb::object nr = nb::borrow(d).attr("get")("normals");
  m.normals = matrix_of<float, 3>(nr, "float32", "normals");
  cur().mesh = nb::borrow(d);
  return m;
}

cv::Mat owned(nb::handle a, const char* dtype) {
  return glue::mat_view(glue::contiguous(np().attr("asarray")(a), dtype)).clone();
}

// A host's DepthSet as the engine's result (views, maps, masks; the rest as far as the
// driver reads it).
sorvil::DepthResult depth_of(nb::handle ds) {
  RunPy& o = cur();
  o.ds = nb::borrow(ds);
  sorvil::DepthResult r;
  o.views = nb::borrow(ds.attr("views"));
  r.views = views_of(o.views, o.keep);
  nb::object items = ds.attr("maps").attr("items")();
  for (nb::handle kv : items) {
    nb::tuple t = nb::cast<nb::tuple>(kv);
    sorvil::DepthMapsEntry e;
    e.depth = owned(t[1][nb::int_(0)], "float32");
    nb::object n = t[1][nb::int_(1)];
    if (!n.is_none()) e.normal = owned(n, "float32");
    nb::object c = np().attr("asarray")(t[1][nb::int_(2)]);
    e.cost = nb::cast<std::string>(c.attr("dtype").attr("name")) == "float16"
                 ? owned(c.attr("view")("uint16"), "uint16")
                 : sorvil::to_half(owned(c, "float32"));
    r.maps.emplace_back((int)glue::py_index(t[0]), e);
  }
  for (nb::handle kv : ds.attr("masks").attr("items")()) {
    nb::tuple t = nb::cast<nb::tuple>(kv);
    cv::Mat m = owned(np().attr("not_equal")(t[1], 0), "uint8");
    r.masks.emplace_back((int)glue::py_index(t[0]), m);
  }
  return r;
}

gpu::Device device_of(nb::handle d) {
  gpu::Device* dev = nullptr;
  if (nb::try_cast(d, dev) && dev) return *dev;
  gpu::Device out;
  out.name = nb::hasattr(d, "name") ? nb::cast<std::string>(nb::str(nb::handle(d.attr("name")))) : "?";
  if (nb::hasattr(d, "global_mem_size"))
    out.global_mem_size = (unsigned long long)glue::py_index(d.attr("global_mem_size"));
  return out;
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
           glue::count_service_call();
           nb::gil_scoped_acquire gil;
           nb::object l = nb::module_::import_("builtins").attr("list")(f.get()(glue::fs_decode(folder)));
           cur().files = l;
           return path_list(l);
         };
       }},
      {"vobrin.convert_all",
       [](S& t, nb::handle fn) {
         t.convert_all = [f = PyRef(fn)](const std::vector<std::string>& files, const std::string& out,
                                         const Host&) {
           glue::count_service_call();
           nb::gil_scoped_acquire gil;
           RunPy& o = cur();
           nb::object in = o.files.is_valid() ? o.files : nb::object(str_list(files));
           nb::object l = nb::module_::import_("builtins").attr("list")(
               f.get()(in, glue::fs_decode(out), o.progress, o.cancel));
           o.files = l;
           return path_list(l);
         };
       }},
      {"reconstruct",
       [](S& t, nb::handle fn) {
         t.reconstruct = [f = PyRef(fn)](const std::vector<std::string>& files, const Host&) {
           glue::count_service_call();
           nb::gil_scoped_acquire gil;
           RunPy& o = cur();
           nb::object in = o.files.is_valid() ? o.files : nb::object(str_list(files));
           o.recon = f.get()(in, o.progress, o.cancel);
           return reconstruction_of(o.recon);
         };
       }},
      {"normalize_frame",
       [](S& t, nb::handle fn) {
         t.normalize_frame = [f = PyRef(fn)](const tv::ObjectReconstruction& r,
                                             const std::vector<std::string>& files) {
           glue::count_service_call();
           nb::gil_scoped_acquire gil;
           RunPy& o = cur();
           nb::object in = o.files.is_valid() ? o.files : nb::object(str_list(files));
           nb::object rr = o.recon.is_valid() ? o.recon : nb::object(reconstruction_py(r, in));
           nb::object res = f.get()(rr);
           tv::ObjectFrame fr;
           fr.Rn = mat3_list(res[0]);
           fr.Cn = points3_of(res[1]);
           fr.Xn = points3_of(res[2]);
           fr.s = glue::py_float(res[3]);
           return fr;
         };
       }},
      {"sphere_region",
       [](S& t, nb::handle fn) {
         t.sphere_region = [f = PyRef(fn)](double rho) {
           glue::count_service_call();
           nb::gil_scoped_acquire gil;
           return *region_back(f.get()(rho));
         };
       }},
      {"vis_region",
       [](S& t, nb::handle fn) {
         t.vis_region = [f = PyRef(fn)](const tv::Points3& X, const std::vector<std::int32_t>& nobs,
                                        const std::vector<float>& ang, const Progress&) {
           glue::count_service_call();
           nb::gil_scoped_acquire gil;
           RunPy& o = cur();
           std::vector<std::int32_t> n = nobs;
           std::vector<float> a = ang;
           const size_t p = n.size(), q = a.size();
           return region_back(f.get()(points_py(X), glue::vec_to_numpy(std::move(n), {p}),
                                      glue::vec_to_numpy(std::move(a), {q}), "progress"_a = o.progress));
         };
       }},
      {"auto_region",
       [](S& t, nb::handle fn) {
         t.auto_region = [f = PyRef(fn)](const tv::Points3& X, const Progress&) {
           glue::count_service_call();
           nb::gil_scoped_acquire gil;
           return region_back(f.get()(points_py(X), "progress"_a = cur().progress));
         };
       }},
      {"auto_roi",
       [](S& t, nb::handle fn) {
         t.auto_roi = [f = PyRef(fn)](const tv::Points3& X, const Progress&) {
           glue::count_service_call();
           nb::gil_scoped_acquire gil;
           return glue::py_float(f.get()(points_py(X), "progress"_a = cur().progress));
         };
       }},
      {"depth_pyramid",
       [](S& t, nb::handle fn) {
         t.depth_pyramid = [f = PyRef(fn)](const tv::ObjectRecord& rec, const std::vector<int>& reg,
                                           long long size, double rho, long long iters, bool multiscale,
                                           const Host&) {
           glue::count_service_call();
           nb::gil_scoped_acquire gil;
           RunPy& o = cur();
           o.rec = &rec;
           nb::list r;
           for (int i : reg) r.append(i);
           return depth_of(f.get()(o.record_py(), r, size, rho, iters, multiscale, o.progress, o.cancel));
         };
       }},
      {"in_region",
       [](S& t, nb::handle fn) {
         t.in_region = [f = PyRef(fn)](const tv::Points3& P, const tv::KeepRegion& g) {
           glue::count_service_call();
           nb::gil_scoped_acquire gil;
           std::vector<std::uint8_t> in = glue::truths(f.get()(points_py(P), region_obj(g)));
           return in;
         };
       }},
      {"sorvil.fuse",
       [](S& t, nb::handle fn) {
         t.fuse = [f = PyRef(fn)](const tv::DepthMaps& maps, const tv::Masks& masks, const ViewList&,
                                  double voxel) {
           glue::count_service_call();
           nb::gil_scoped_acquire gil;
           RunPy& o = cur();
           nb::dict fm, mk;
           for (const auto& [i, e] : maps)
             fm[nb::int_(i)] = nb::make_tuple(glue::mat_to_numpy(e.depth), nb::none(),
                                              np().attr("asarray")(glue::mat_to_numpy(e.cost)).attr("view")("float16"));
           for (const auto& [i, m] : masks)
             mk[nb::int_(i)] = np().attr("asarray")(glue::mat_to_numpy(m)).attr("astype")("bool");
           nb::object r = f.get()(fm, mk, o.views_py(), "voxel"_a = voxel);
           o.xyz = nb::borrow(r[0]);
           o.rgb = nb::borrow(r[1]);
           sorvil::FusedCloud c;
           c.xyz = glue::doubles(r[0]);
           cv::Mat rgb = glue::mat_view(glue::contiguous(r[1], "uint8").attr("reshape")(-1));
           c.rgb.assign(rgb.data, rgb.data + rgb.total());
           if (c.rgb.size() != c.xyz.size()) throw ValueError("fuse must give one colour per point");
           c.count.assign(c.xyz.size() / 3, 1);
           return c;
         };
       }},
      {"write_points_ply",
       [](S& t, nb::handle fn) {
         t.write_points_ply = [f = PyRef(fn)](const std::string& path, const tv::Points3& xyz,
                                              const meshing::Colors& rgb) {
           glue::count_service_call();
           nb::gil_scoped_acquire gil;
           RunPy& o = cur();
           cloud_py(xyz, rgb);
           f.get()(glue::fs_decode(path), o.xyz, o.rgb);
         };
       }},
      {"roi_text",
       [](S& t, nb::handle fn) {
         t.roi_text = [f = PyRef(fn)](const tv::KeepRegion& g) {
           glue::count_service_call();
           nb::gil_scoped_acquire gil;
           nb::object text = f.get()(region_obj(g));
           return nb::cast<std::string>(nb::str(nb::handle(text)));
         };
       }},
      {"sorvil.mesh_with_fallback",
       [](S& t, nb::handle fn) {
         t.mesh_with_fallback = [f = PyRef(fn)](const ViewList&, const MapList& dmaps, const tv::Points3& xyz,
                                                const meshing::Colors& rgb, double vox, bool smooth,
                                                const std::vector<gpu::Device>& devs, const Host&) {
           glue::count_service_call();
           nb::gil_scoped_acquire gil;
           RunPy& o = cur();
           cloud_py(xyz, rgb);
           nb::object dv = o.devs;
           if (!dv.is_valid()) {
             nb::list l;
             for (const gpu::Device& d : devs) l.append(nb::cast(d));
             dv = l;
           }
           nb::object r = f.get()(o.views_py(), dmaps_obj(dmaps), o.xyz, o.rgb, vox, nb::bool_(smooth), dv,
                                  o.progress, o.cancel);
           return mesh_of(r[0]);
         };
       }},
      {"_finish",
       [](S& t, nb::handle fn) {
         t.finish = [f = PyRef(fn)](tv::FinishRequest q, const Host&) {
           glue::count_service_call();
           nb::gil_scoped_acquire gil;
           RunPy& o = cur();
           o.rec = q.fennik;
           MapList dm;
           for (const auto& [i, d] : *q.dmaps) dm.emplace_back((int)i, d);
           cloud_py(*q.xyz, *q.rgb);
           nb::object mesh = o.mesh.is_valid() ? o.mesh : nb::object(mesh_py(q.mesh));
           nb::dict info = nb::borrow<nb::dict>(glue::fact_py(q.info));
           nb::object path = nb::module_::import_("pathlib").attr("Path")(glue::fs_decode(q.out));
           o.result = f.get()(mesh, path, o.views_py(), dmaps_obj(dm), o.record_py(), (long long)q.size,
                              (long long)q.tex_size, nb::bool_(q.texture), o.xyz, o.rgb, nb::bool_(q.va_lo),
                              info, o.progress, o.cancel, q.t0);
           return tv::ScanResult{};
         };
       }},
  };
  table = new glue::Services<S>(module(), std::move(e));
  return *table;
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

  tv::RunRequest q;
  nb::object os = nb::module_::import_("os");
  nb::object builtins = nb::module_::import_("builtins");
  if (nb::isinstance<nb::str>(folder_or_files) ||
      nb::cast<bool>(builtins.attr("isinstance")(folder_or_files, os.attr("PathLike")))) {
    q.folder = glue::fs_path(folder_or_files);
  } else {
    o.files = builtins.attr("list")(folder_or_files);
    q.files = path_list(o.files);
  }
  nb::object path_cls = nb::module_::import_("pathlib").attr("Path");
  nb::object out = path_cls(out_dir);
  q.out_dir = glue::fs_path(out);
  nb::object cloud = out.attr("__truediv__")("dam_may.ply");
  q.cloud_text = nb::cast<std::string>(nb::str(nb::handle(cloud)));
  q.convert_dir = glue::fs_path(out.attr("__truediv__")("anh_chuyen_doi"));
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

  glue::PyHost py(o.progress, cancel, nb::none(), nb::none(), nb::none());
  Host host;
  py.fill(host);

  tv::EngineSettings es;
  for (nb::handle e : module().attr("EXTS")) es.exts.insert(nb::cast<std::string>(nb::str(e)));
  es.meshing = meshing_py::settings_from(nb::module_::import_("velmora.dense.meshing"));
  nb::object kelvash = nb::module_::import_("sys").attr("modules").attr("get")("velmora.dense.kelvash");
  tv::RunServices svc = tv::engine_run_services(es, s);
  // The engine's conversion; the photo list the host's later steps see keeps the caller's
  // own entries for the photographs that pass through, as the conversion module hands back.
  svc.convert_all = [&o, inner = svc.convert_all](const std::vector<std::string>& files,
                                                  const std::string& out_folder, const Host& h) {
    std::vector<std::string> done = inner(files, out_folder, h);
    nb::gil_scoped_acquire gil;
    nb::list l;
    const size_t given = o.files.is_valid() ? nb::len(o.files) : 0;
    for (size_t i = 0; i < done.size(); ++i) {
      if (i < given && i < files.size() && done[i] == files[i])
        l.append(o.files[nb::int_(i)]);
      else
        l.append(glue::fs_decode(done[i]));
    }
    o.files = l;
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
      ps = pyramid_services(o.record_py(), rec, h);
    }
    return tv::depth_pyramid(rec, reg, size, rho, iters, multiscale, h, ps);
  };
  // The finishing with its steps as the host holds them, the run's Python objects handed
  // to the replaced ones.
  FinishPy fp;
  fp.progress = o.progress;
  fp.cancel = o.cancel;
  tv::FinishServices fs = finish_services();
  svc.finish = [&fs, &fp, &o](tv::FinishRequest req, const Host& h) {
    {
      nb::gil_scoped_acquire gil;
      if (o.mesh.is_valid()) fp.mesh = o.mesh;
      if (o.views.is_valid()) fp.views = o.views;
      if (o.dmaps.is_valid()) fp.dmaps = o.dmaps;
      if (o.record.is_valid()) fp.fennik = o.record;
      if (o.xyz.is_valid()) fp.xyz = o.xyz;
      if (o.rgb.is_valid()) fp.rgb = o.rgb;
      fp.tex_size = req.tex_size;
    }
    FinishScope scope(fp);
    return tv::finish(std::move(req), fs, h);
  };
  services().apply(svc);

  // velmora.core.gpu's device list, the host's when it replaced it.
  nb::object avail = gpu_mod.attr("available");
  if (!glue::is_own_function(avail, "velmora.core.gpu", "available")) {
    svc.available = [f = glue::PyRef(avail)] {
      glue::count_service_call();
      nb::gil_scoped_acquire gil;
      nb::object l = f.get()();
      cur().devs = l;
      std::vector<gpu::Device> out;
      if (glue::py_truth(l))
        for (nb::handle d : l) out.push_back(device_of(d));
      // A host's list that tests true but holds nothing the engine knows still counts.
      if (glue::py_truth(l) && out.empty()) out.push_back(gpu::Device{});
      return out;
    };
  }
  // The closed mesher as its module holds it when the run reaches it.
  if (!kelvash.is_none() && !glue::is_own_function(kelvash.attr("build"), "velmora.dense.kelvash", "build")) {
    svc.build_closed = [f = glue::PyRef(kelvash.attr("build"))](const ViewList&, const MapList& dmaps,
                                                                const Host&) {
      glue::count_service_call();
      nb::gil_scoped_acquire gil;
      RunPy& o = cur();
      return mesh_of(f.get()(o.views_py(), dmaps_obj(dmaps), "progress"_a = o.progress));
    };
  } else {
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

  RunPy* outer = current();
  current() = &o;
  tv::ScanResult r;
  try {
    r = glue::nogil([&] { return tv::run(q, svc, s, host); });
  } catch (...) {
    current() = outer;
    throw;
  }
  current() = outer;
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
