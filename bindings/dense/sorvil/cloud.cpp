// dense_cloud: the engine's cloud (device check, depth maps, water, fusion, gap fill, LAS)
// and its mesh and texture stages without the interpreter; a step the host replaced on
// its module (the GPU module's list, the LAS writer, sorvil's mesh_with_fallback,
// water_dsm and occluder_depth, the mesh module's, texturing's, lumarch's photograph
// cache and memory figures, pendrake's build) is called through it.
#include <nanobind/stl/string.h>

#include <map>
#include <memory>
#include <string>

#include "base/errors.hpp"
#include "base/memory.hpp"
#include "binding.hpp"
#include "dense/meshing_settings.hpp"
#include "dense/sorvil/cloud_mesh.hpp"
#include "dense/sorvil/cloud_run.hpp"
#include "dense/texturing/settings_table.hpp"
#include "glue/convert/arrays.hpp"
#include "glue/convert/cloud.hpp"
#include "glue/convert/eigen.hpp"
#include "glue/convert/mesh.hpp"
#include "glue/convert/records.hpp"
#include "glue/host.hpp"
#include "glue/outside.hpp"
#include "platform/gpu/device.hpp"
#include "platform/ombrel/ombrel.hpp"

namespace velmora::sorvil_binding {

using namespace nb::literals;

namespace {

using glue::owned_mat;

bool given(nb::handle x) { return !x.is_none() && glue::py_truth(x); }

std::string text(nb::handle x) { return nb::cast<std::string>(nb::str(x)); }

// ---------------------------------------------------------------- one call's objects

// The Python objects of one call, handed to the steps a host replaced: the very objects
// the host gave or an earlier replaced step returned, else the engine's values converted
// when first needed.
struct CloudPy {
  nb::object fennik, depth, water, dsm_given, tris, prog, canc;
  const sv::DepthResult* computed = nullptr;
  const sv::CloudResult* cloud = nullptr;
  bool own_gpu = true;
  const std::vector<gpu::Device>* own_devs = nullptr;
  nb::object py_devs;
  std::string mesh_path;
  // Set as the stages go.
  nb::object views, xyz, rgb, dmaps, wmaps, dsm, mesh, Vt, Ft, hires, tex;
  std::vector<nb::object> keep;

  nb::object views_py() {
    if (!views.is_valid()) {
      if (computed) {
        std::vector<std::pair<int, sv::View>> v = computed->views;
        views = publish_views(v, nb::none());
      } else {
        views = depth.attr("views");
      }
    }
    return views;
  }
  nb::object xyz_py() {
    if (!xyz.is_valid()) {
      const size_t n = cloud->xyz.size() / 3;
      xyz = glue::vec_to_numpy(std::vector<double>(cloud->xyz), {n, 3});
    }
    return xyz;
  }
  nb::object rgb_py() {
    if (!rgb.is_valid()) {
      const size_t n = cloud->rgb.size() / 3;
      rgb = glue::vec_to_numpy(std::vector<std::uint8_t>(cloud->rgb), {n, 3});
    }
    return rgb;
  }
  nb::object dmaps_py(const sv::Grids& g) {
    if (!dmaps.is_valid()) dmaps = glue::grids_py(g);
    return dmaps;
  }
  nb::object wmaps_py(const std::optional<sv::Grids>& g) {
    if (!wmaps.is_valid()) wmaps = g ? nb::object(glue::grids_py(*g)) : nb::none();
    return wmaps;
  }
  // The DSM the meshers get: the host's, a replaced water step's, or the engine's.
  nb::object dsm_py(const sv::MeshDsm& d) {
    if (dsm.is_valid()) return dsm;
    if (water.is_none()) return dsm_given;
    dsm = glue::mesh_dsm_py(d, dsm_given);
    return dsm;
  }
  nb::object devs_py() {
    if (!own_gpu) return py_devs;
    nb::list l;
    for (const gpu::Device& d : *own_devs) l.append(nb::cast(d));
    return l;
  }
  // The mesh's arrays: a Python mesher's own, else the engine's converted.
  nb::object mesh_part(const char* key, const sv::CloudMesh& m) {
    if (mesh.is_valid()) return mesh[key];
    const std::string k = key;
    if (k == "V") return glue::verts_py(m.V);
    if (k == "F") return glue::faces_py(m.F);
    if (k == "rgb") return glue::colours_py(m.rgb);
    return glue::normals_py(m.normals);
  }
};

CloudPy*& current_ptr() {
  thread_local CloudPy* p = nullptr;
  return p;
}
CloudPy& cur() { return *current_ptr(); }

struct CloudScope {
  explicit CloudScope(CloudPy& o) : outer(current_ptr()) { current_ptr() = &o; }
  ~CloudScope() { current_ptr() = outer; }
  CloudPy* outer;
};

// The body of a wrapper around a host's step: counted, under the interpreter lock.
template <class F>
decltype(auto) hosted(F&& body) {
  glue::count_service_call();
  nb::gil_scoped_acquire gil;
  return std::forward<F>(body)();
}

// ---------------------------------------------------------------- the host's steps

using S = sv::MeshServices;
using glue::PyRef;

// The 3D mesh through sorvil's mesh_with_fallback as the module holds it now (the
// host's, or the module's own reaching a replaced mesh module function).
void mesh_3d_py(S& t, nb::handle) {
  t.mesh_3d = [](const sv::Mesh3dCall& c) {
    return hosted([&]() {
      CloudPy& o = cur();
      nb::object fn = nb::borrow(settings().module()).attr("mesh_with_fallback");
      nb::object r = fn(o.views_py(), o.dmaps_py(*c.dmaps), o.xyz_py(), o.rgb_py(), c.voxel, c.smooth,
                        o.devs_py(), o.prog, o.canc, o.wmaps_py(*c.wmaps),
                        "dsm"_a = c.dsm ? o.dsm_py(*c.dsm) : nb::none());
      std::vector<nb::object> p = unpack_n(r, 3);
      o.mesh = p[0];
      sv::MeshChoice m;
      m.mesh = glue::cloud_mesh_of(p[0]);
      m.smooth = glue::py_fact(p[1]);
      m.skipped = glue::py_fact(p[2]);
      return m;
    });
  };
}

// The 2.5D mesh through pendrake's build as the module holds it now.
void mesh_25d_py(S& t, nb::handle) {
  t.mesh_25d = [](const sv::MeshDsm& d, const std::vector<std::pair<int, sv::View>>&, const Host&) {
    return hosted([&]() {
      CloudPy& o = cur();
      nb::object fn = nb::module_::import_("velmora.dense.pendrake").attr("build");
      nb::object r = fn(o.dsm_py(d), o.views_py(), "progress"_a = o.prog);
      o.mesh = r;
      sv::MeshChoice m;
      m.mesh = glue::cloud_mesh_of(r);
      return m;
    });
  };
}

// The photographs through lumarch's cache as the module holds it now.
void hires_py(S& t, nb::handle) {
  t.hires = [](double tres) {
    return hosted([&]() {
      CloudPy& o = cur();
      nb::object L = nb::module_::import_("velmora.photo.lumarch");
      nb::object cache = L.attr("ImageCache")(o.fennik, tres, "budget"_a = 1);
      nb::object dec = cache.attr("_decode");
      o.hires = nb::cpp_function([dec](nb::handle i) { return nb::object(dec(i)[nb::int_(0)]); });
      return glue::hires_of(o.hires);
    });
  };
}

// texturing's atlas limit as the module holds it now.
void atlas_py(S& t, nb::handle) {
  t.atlas_max_px = [] {
    return hosted([&]() {
      nb::object tx = nb::module_::import_("velmora.dense.texturing");
      return glue::py_float(tx.attr("atlas_max_px")());
    });
  };
}

std::vector<glue::Services<S>::Entry> own_entries() {
  return {
      {"mesh_with_fallback", mesh_3d_py},
      {"water_dsm",
       [](S& t, nb::handle fn) {
         t.water_dsm = [f = PyRef(fn)](const sv::MeshDsm&, const sv::WaterGrid&) {
           return hosted([&]() {
             CloudPy& o = cur();
             o.dsm = f.get()(o.dsm_given, o.water);
             return glue::mesh_dsm_of(o.dsm);
           });
         };
       }},
      {"occluder_depth",
       [](S& t, nb::handle fn) {
         t.occluder_depth = [f = PyRef(fn)](const sv::CloudDepth& D) {
           return hosted([&]() {
             nb::dict maps, masks;
             for (const auto& [r, e] : D.maps)
               maps[nb::int_(r)] = nb::make_tuple(glue::mat_to_numpy(e.depth.clone()), nb::none(),
                                                  glue::float16_array(e.cost));
             for (const auto& [r, mk] : D.masks) masks[nb::int_(r)] = glue::bool_array(mk);
             nb::object od = f.get()(maps, masks);
             sv::Grids out;
             for (nb::handle kv : od.attr("items")())
               out.emplace_back((int)glue::py_index(kv[0]), owned_mat(kv[1], "float32"));
             return out;
           });
         };
       }},
  };
}

using Outside = glue::Outside<S>;

Outside* g_meshing = nullptr;
Outside* g_pendrake = nullptr;
Outside* g_scoring = nullptr;  // texturing's, for the 2.5D mesh's colours
Outside* g_texturing = nullptr;
Outside* g_lumarch = nullptr;  // the photograph cache
Outside* g_memory = nullptr;   // lumarch's memory figures
Outside* g_paths = nullptr;    // the platform's
glue::Services<S>* g_own = nullptr;

void make_services(nb::module_& m) {
  g_own = new glue::Services<S>(m, own_entries());
  g_meshing = new Outside(
      "velmora.dense.meshing",
      {{"build_mesh", mesh_3d_py},
       {"smooth_fits", mesh_3d_py},
       {"vertex_normals", mesh_25d_py},
       {"write_ply",
        [](S& t, nb::handle fn) {
          t.write_ply = [f = PyRef(fn)](const std::string&, const meshing::Verts& world, const sv::CloudMesh& m) {
            return hosted([&]() {
              CloudPy& o = cur();
              nb::object n = f.get()(nb::str(o.mesh_path.c_str()), glue::verts_py(world), o.mesh_part("F", m),
                                     o.mesh_part("rgb", m), o.mesh_part("normals", m));
              return glue::py_index(nb::int_(n));
            });
          };
        }},
       {"boundary_length",
        [](S& t, nb::handle fn) {
          t.boundary_length = [f = PyRef(fn)](const sv::CloudMesh& m) {
            return hosted([&]() {
              CloudPy& o = cur();
              return glue::py_fact(f.get()(o.mesh_part("V", m), o.mesh_part("F", m)));
            });
          };
        }},
       {"simplify",
        [](S& t, nb::handle fn) {
          t.simplify = [f = PyRef(fn)](const sv::CloudMesh& m, long long) {
            return hosted([&]() {
              CloudPy& o = cur();
              std::vector<nb::object> r =
                  unpack_n(f.get()(o.mesh_part("V", m), o.mesh_part("F", m), o.tris, "progress"_a = o.prog), 2);
              o.Vt = r[0];
              o.Ft = r[1];
              return meshing::Mesh{glue::mesh_rows<meshing::Verts>(r[0], "float64", "V"), glue::faces32_of(r[1])};
            });
          };
        }},
       {"vertex_colors", [](S& t, nb::handle fn) {
          t.vertex_colors = [f = PyRef(fn)](const meshing::Verts& V, const sv::CloudResult&) {
            return hosted([&]() {
              CloudPy& o = cur();
              nb::object v = o.Vt.is_valid() ? o.Vt : glue::verts_py(V);
              return glue::mesh_rows<meshing::Colors>(f.get()(v, o.xyz_py(), o.rgb_py()), "uint8", "vertex colours");
            });
          };
        }}});
  g_pendrake = new Outside("velmora.dense.pendrake", {{"build", mesh_25d_py},
                                                      {"grid_mesh", mesh_25d_py},
                                                      {"coverage_fn", mesh_25d_py},
                                                      {"vertex_colors", mesh_25d_py}});
  g_scoring = new Outside("velmora.dense.texturing", {{"valid_masks", mesh_25d_py}, {"score_views", mesh_25d_py}});
  g_texturing = new Outside(
      "velmora.dense.texturing",
      {{"atlas_max_px", atlas_py},
       {"texture_mesh",
        [](S& t, nb::handle fn) {
          t.texture_mesh = [f = PyRef(fn)](const sv::TextureCall& c) {
            return hosted([&]() {
              CloudPy& o = cur();
              nb::object V = o.Vt.is_valid() ? o.Vt : glue::verts_py(*c.V);
              nb::object F = o.Ft.is_valid() ? o.Ft : glue::faces_py(*c.F);
              nb::object hires = o.hires.is_valid() ? o.hires : glue::hires_callable(c.hires);
              nb::dict occ;
              for (const auto& [r, g] : *c.occluders) occ[nb::int_(r)] = glue::mat_to_numpy(g.clone());
              o.tex = f.get()(V, F, o.views_py(), o.dmaps_py(*c.dmaps), glue::colours_py(*c.rgb),
                              "progress"_a = o.prog, "cancel"_a = o.canc, "hires"_a = hires,
                              "hires_scale"_a = c.hires_scale, "max_atlas_px"_a = c.max_atlas_px,
                              "occluders"_a = occ);
              return glue::texture_of(o.tex);
            });
          };
        }},
       {"write_obj",
        [](S& t, nb::handle fn) {
          t.write_obj = [f = PyRef(fn)](const std::string& dir, const texturing::TextureResult& r,
                                        const Eigen::Vector3d& org) {
            hosted([&]() {
              CloudPy& o = cur();
              if (!o.tex.is_valid()) o.tex = glue::texture_py(r);
              f.get()(nb::str(dir.c_str()), o.tex, "origin"_a = nb::make_tuple(org[0], org[1], org[2]));
            });
          };
        }},
       {"viewer_pack", [](S& t, nb::handle fn) {
          t.viewer_pack = [f = PyRef(fn)](const std::string& dir, const texturing::TextureResult& r) {
            hosted([&]() {
              CloudPy& o = cur();
              if (!o.tex.is_valid()) o.tex = glue::texture_py(r);
              f.get()(nb::str(dir.c_str()), o.tex);
            });
          };
        }}});
  g_lumarch = new Outside("velmora.photo.lumarch", {{"ImageCache", hires_py},
                                                    {"ImageCache._decode", hires_py},
                                                    {"ground_z", hires_py},
                                                    {"radial_undistort", hires_py},
                                                    {"g.read_meta", hires_py},
                                                    {"g.undist_maps", hires_py}});
  g_memory = new Outside("velmora.photo.lumarch", {{"_mem_status", atlas_py}});
  g_paths = new Outside("velmora.core.paths", {{"total_ram", atlas_py}});
}

// ---------------------------------------------------------------- the engine's steps

glue::Settings<pendrake::Settings>& pendrake_settings() {
  using P = pendrake::Settings;
  static glue::Settings<P> table = {
      {"TARGET_RES_M", &P::TARGET_RES_M}, {"MIN_BLOCK_SUPPORT", &P::MIN_BLOCK_SUPPORT},
      {"MIN_COVER", &P::MIN_COVER},       {"RIM_M", &P::RIM_M},
      {"RIM_SLOPE", &P::RIM_SLOPE},
  };
  return table;
}

// The default a module function bound for its argument number `index` when the module was
// loaded (nothing when the function holds no such record).
nb::object bound_default(nb::handle fn, size_t index) {
  nb::object sig = nb::getattr(fn, "__nb_signature__", nb::none());
  if (sig.is_none() || nb::len(sig) == 0) return nb::object();
  nb::object d = nb::borrow(sig[0])[nb::int_(2)];
  if (d.is_none() || nb::len(d) <= index) return nb::object();
  return d[nb::int_((long long)index)];
}

bool own_step(nb::handle mod, const char* name, const char* fn) {
  return nb::hasattr(mod, fn) && glue::is_own_function(nb::object(mod.attr(fn)), name, fn);
}

}  // namespace

void bind_cloud(nb::module_& m) {
  m.def(
      "dense_cloud",
      [](nb::object fennik, nb::handle out_las, nb::handle res_m, nb::handle voxel, nb::handle iters,
         nb::handle progress, nb::handle cancel, nb::handle max_gb, nb::handle mesh_path,
         nb::handle mesh_voxel, nb::handle texture_dir, nb::handle mesh_smooth, nb::handle texture_tris,
         nb::handle texture_res, nb::handle texture_max_px, nb::handle depth, nb::handle mesh_mode,
         nb::handle dsm25_in, nb::handle fill_gaps, nb::handle water) -> nb::object {
        nb::object gpu = nb::module_::import_("velmora.core.gpu");
        nb::object ombrel = nb::module_::import_("velmora.products.ombrel");
        const bool want_mesh = given(mesh_path);
        const bool mode25 = nb::isinstance<nb::str>(mesh_mode) && text(mesh_mode) == "25d";
        const bool want_tex = want_mesh && given(texture_dir);
        const bool want25 = want_mesh && mode25 && !dsm25_in.is_none();
        const bool photo_res = want_tex && (texture_res.is_none() || glue::py_float(texture_res) > 0);
        const bool max_given = given(texture_max_px);

        // The steps: the engine's, with the constants of the modules they belong to, and
        // the host's replacements. Every module the arguments need is bound now, so that
        // a missing one fails the call before any file is written.
        sv::MeshEngine eng;
        sv::MeshRequest mreq;
        if (want_mesh) {
          // Constants of a module whose own functions will not run are never read.
          nb::object mm = nb::module_::import_("velmora.dense.meshing");
          if (own_step(mm, "velmora.dense.meshing", "build_mesh")) eng.meshing = meshing_py::settings_from(mm);
          mreq.dev = glue::py_truth(nb::module_::import_("velmora.core.dovrel").attr("DEV"));
          if (want25) {
            nb::object pm = nb::module_::import_("velmora.dense.pendrake");
            if (own_step(pm, "velmora.dense.pendrake", "build")) {
              // The cell, the coverage and the rim band as build and grid_mesh bound them at load.
              eng.pendrake = pendrake_settings().read_from(pm);
              pendrake::Settings& ps = eng.pendrake;
              nb::object b = pm.attr("build"), g = nb::getattr(pm, "grid_mesh", nb::none());
              if (nb::object v = bound_default(b, 0); v.is_valid()) ps.TARGET_RES_M = glue::py_float(v);
              if (nb::object v = bound_default(b, 2); v.is_valid()) ps.MIN_COVER = glue::py_truth(v) ? glue::py_index(v) : 0;
              if (nb::object v = bound_default(g, 2); v.is_valid() && !v.is_none()) ps.RIM_M = glue::py_float(v);
              if (nb::object v = bound_default(g, 3); v.is_valid()) ps.RIM_SLOPE = glue::py_float(v);
            }
          }
          if (want_tex || want25) {
            nb::object tm = nb::module_::import_("velmora.dense.texturing");
            if (own_step(tm, "velmora.dense.texturing", "texture_mesh") ||
                own_step(tm, "velmora.dense.texturing", "viewer_pack") ||
                own_step(tm, "velmora.dense.texturing", "atlas_max_px") ||
                own_step(tm, "velmora.dense.texturing", "score_views")) {
              eng.texturing = texturing_py::settings_from_py();
              // texture_mesh's label weights as bound at load.
              nb::object t = nb::getattr(tm, "texture_mesh", nb::none());
              if (nb::object v = bound_default(t, 10); v.is_valid()) eng.texturing.LABEL_LAM = glue::py_float(v);
              if (nb::object v = bound_default(t, 11); v.is_valid()) eng.texturing.LABEL_ITERS = glue::py_index(v);
            }
          }
        }
        std::vector<gpu::Device> own_devs;
        CloudPy objs;
        objs.fennik = fennik;
        objs.depth = nb::borrow(depth);
        objs.water = nb::borrow(water);
        objs.dsm_given = nb::borrow(dsm25_in);
        objs.tris = nb::borrow(texture_tris);
        objs.prog = progress.is_none() ? nb::module_::import_("builtins").attr("print") : nb::borrow(progress);
        objs.canc = nb::borrow(cancel);
        if (objs.canc.is_none()) objs.canc = nb::cpp_function([] { return false; });
        objs.own_devs = &own_devs;
        eng.device_memory = [&own_devs] {
          CloudPy& o = cur();
          std::vector<unsigned long long> mem;
          if (o.own_gpu) {
            for (const gpu::Device& d : own_devs) mem.push_back(d.global_mem_size);
          } else {
            nb::gil_scoped_acquire gil;
            if (!o.py_devs.is_none())
              for (nb::handle d : o.py_devs) mem.push_back((unsigned long long)glue::py_index(d.attr("global_mem_size")));
          }
          return mem;
        };
        eng.free_bytes = [] {
          const RamFigures r = total_ram();
          return (double)(r.free ? *r.free : kUnknownFreeBytes);
        };
        eng.photos = [](double res) {
          nb::gil_scoped_acquire gil;
          return sv::photo_hires(glue::photo_set_of(cur().fennik), res);
        };
        sv::MeshServices msv = sv::engine_mesh_services(eng);
        if (want_mesh) {
          g_meshing->apply(msv);
          if (want25) {
            g_pendrake->apply(msv);
            g_scoring->apply(msv);
          }
          if (want_tex) {
            g_texturing->apply(msv);
            if (photo_res) g_lumarch->apply(msv);
            if (!max_given) {
              g_memory->apply(msv);
              g_paths->apply(msv);
            }
          }
        }
        g_own->apply(msv);
        const sv::Settings s = settings().read();

        glue::PyHost ph(progress, cancel, nb::none(), nb::none(), nb::none());
        Host host;
        ph.fill(host);
        host.describe = glue::host_error_text;

        // The devices, listed once: tested here, handed on to the 3D mesher.
        nb::object avail = gpu.attr("available");
        objs.own_gpu = glue::is_own_function(avail, "velmora.core.gpu", "available");
        sv::CloudServices svc;
        svc.have_device = [&]() -> bool {
          if (objs.own_gpu) {
            own_devs = gpu::available();
            return !own_devs.empty();
          }
          nb::gil_scoped_acquire gil;
          objs.py_devs = glue::py_call(avail);
          return nb::len(objs.py_devs) > 0;
        };

        std::optional<sv::DepthResult> computed;
        svc.depth = [&](bool& was_computed) -> sv::CloudDepth {
          if (depth.is_none()) {
            was_computed = true;
            sv::DepthServices ds;
            sv::DepthRequest req;
            {
              nb::gil_scoped_acquire gil;
              ds = depth_services(fennik, s, gpu, nb::none(), nb::none(), nb::none(), nb::none(), nb::none());
              if (objs.own_gpu) {
                std::vector<gpu::Device> devs = own_devs;
                ds.available = [devs, s] {
                  std::vector<sv::DepthDevice> out;
                  for (const gpu::Device& d : devs) out.push_back(sv::engine_device(d, s));
                  return out;
                };
              }
              req.X = glue::doubles(fennik.attr("X"));
              req.n_photos = (long long)nb::len(nb::object(fennik.attr("C")));
              req.res_m = glue::py_float(res_m);
              req.iters = glue::py_index(iters);
              if (!max_gb.is_none()) req.max_gb = glue::py_float(max_gb);
            }
            computed = sv::compute_depth(req, ds, s, host);
            return sv::cloud_depth_of(*computed);
          }
          nb::gil_scoped_acquire gil;
          return glue::cloud_depth_of(depth);
        };

        nb::object wl = ombrel.attr("write_las_points");
        if (glue::is_own_function(wl, "velmora.products.ombrel", "write_las_points")) {
          svc.write_las = [](const std::vector<double>& P, const std::vector<std::uint8_t>& rgb, long long epsg,
                            const std::string& path) { ombrel::write_las_points(P, rgb, epsg, path); };
        } else {
          glue::PyRef fn(wl);
          svc.write_las = [fn](const std::vector<double>& P, const std::vector<std::uint8_t>& rgb, long long epsg,
                              const std::string& path) {
            nb::gil_scoped_acquire gil;
            const size_t n = P.size() / 3;
            glue::py_call(fn.get(), glue::vec_to_numpy(std::vector<double>(P), {n, 3}),
                          glue::vec_to_numpy(std::vector<std::uint8_t>(rgb), {n, 3}), epsg, nb::str(path.c_str()));
          };
        }

        sv::CloudRequest req;
        nb::object origin = fennik.attr("origin");
        req.origin_e = glue::py_float(origin[nb::int_(0)]);
        req.origin_n = glue::py_float(origin[nb::int_(1)]);
        req.epsg = glue::py_index(fennik.attr("epsg"));
        req.out_las = glue::fs_path(out_las);
        req.voxel = glue::py_float(voxel);
        req.voxel_fact = glue::py_fact(voxel);
        req.fill_gaps = glue::py_truth(fill_gaps);
        std::vector<nb::object> keep;
        if (!water.is_none()) req.water = glue::water_grid_of(water, keep);

        // The mesh and texture requests (a DSM is read only where a step needs it).
        mreq.mesh = want_mesh;
        mreq.mode_25d = mode25;
        const bool needs_dsm = !dsm25_in.is_none() && (!water.is_none() || (want_mesh && (mode25 || req.fill_gaps)));
        if (needs_dsm) mreq.dsm = glue::mesh_dsm_of(dsm25_in);
        // The 2.5D mesh sees from every view of a given depth set.
        if (want25 && !depth.is_none())
          for (nb::handle kv : depth.attr("views").attr("items")()) {
            const int r = (int)glue::py_index(kv[0]);
            mreq.views_25d.emplace_back(r, glue::attr_view(kv[1], r));
          }
        if (want_mesh) {
          objs.mesh_path = text(mesh_path);
          mreq.mesh_path = objs.mesh_path;
          mreq.mesh_voxel = glue::py_float(mesh_voxel);
          mreq.smooth = glue::py_truth(mesh_smooth);
        }
        if (want_tex) {
          mreq.texture_dir = text(texture_dir);
          mreq.texture_tris = glue::py_index(texture_tris);
          if (!texture_res.is_none()) mreq.texture_res = glue::py_float(texture_res);
          if (max_given) mreq.texture_max_px = glue::py_float(texture_max_px);
          if (photo_res) {
            const std::vector<double> C = glue::doubles(fennik.attr("C"));
            mreq.f = glue::doubles(fennik.attr("f"));
            for (size_t i = 0; 3 * i + 2 < C.size(); ++i) mreq.cam_z.push_back(C[3 * i + 2]);
          }
        }

        CloudScope scope(objs);
        sv::CloudResult c = glue::nogil([&] {
          sv::CloudResult r = sv::dense_cloud(req, svc, s, host);
          objs.computed = computed ? &*computed : nullptr;
          return r;
        });
        objs.cloud = &c;
        glue::nogil([&] { sv::mesh_stages(c, req, mreq, msv, s, host); });
        return glue::fact_py(c.info);
      },
      "fennik"_a, "out_las"_a, "res_m"_a = 0.2, "voxel"_a = 0.4, "iters"_a = 6, "progress"_a.none() = nb::none(),
      "cancel"_a.none() = nb::none(), "max_gb"_a.none() = nb::none(), "mesh_path"_a.none() = nb::none(),
      "mesh_voxel"_a = 0.5, "texture_dir"_a.none() = nb::none(), "mesh_smooth"_a = true,
      "texture_tris"_a = 2000000, "texture_res"_a.none() = nb::none(), "texture_max_px"_a.none() = nb::none(),
      "depth"_a.none() = nb::none(), "mesh_mode"_a.none() = "3d", "dsm25"_a.none() = nb::none(),
      "fill_gaps"_a.none() = false, "water"_a.none() = nb::none(),
      "Dam may diem day (LAS) tu ban do do sau, tuy chon luoi 3D/2.5D (PLY) va ket cau (OBJ).");
}

void bind_cloud_services(nb::module_& m) { make_services(m); }

}  // namespace velmora::sorvil_binding
