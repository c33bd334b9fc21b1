// dense_cloud: the engine's cloud (device check, depth maps, water, fusion, gap fill, LAS)
// and its mesh and texture stages without the interpreter; a step the host replaced on
// its module (the GPU module's list and the LAS writer here; the mesh and texture steps in
// cloud_steps.cpp) is called through it.
#include <nanobind/stl/string.h>

#include <string>

#include "base/errors.hpp"
#include "base/memory.hpp"
#include "binding.hpp"
#include "cloud_steps.hpp"
#include "dense/meshing_settings.hpp"
#include "dense/sorvil/cloud_mesh.hpp"
#include "dense/sorvil/cloud_run.hpp"
#include "dense/texturing/settings_table.hpp"
#include "glue/convert/arrays.hpp"
#include "glue/convert/cloud.hpp"
#include "glue/convert/records.hpp"
#include "glue/host.hpp"
#include "glue/outside.hpp"
#include "platform/gpu/device.hpp"

namespace velmora::sorvil_py {

using namespace nb::literals;

namespace {

bool given(nb::handle x) { return !x.is_none() && glue::py_truth(x); }

std::string text(nb::handle x) { return nb::cast<std::string>(nb::str(x)); }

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

// velmora.core.gpu's device list as it stood at import (made when the module is bound): a
// host's replacement lists the call's devices instead of the engine.
glue::Outside<sv::CloudServices>* g_gpu = nullptr;
// ombrel's LAS writer as it stood at import.
glue::Outside<sv::CloudServices>* g_ombrel = nullptr;

// Whether the mesh modules' own functions run in a call: their constants are read only
// then. A function the host replaced (or a stand-in module) counts against its module;
// texturing's are read while any of its four is its own.
struct OwnModules {
  bool meshing = true, pendrake = true;
  int texturing_replaced = 0;
  bool texturing() const { return texturing_replaced < 4; }
};
using Own = glue::Outside<OwnModules>;
Own* g_own_meshing = nullptr;
Own* g_own_pendrake = nullptr;
Own* g_own_texturing = nullptr;

void make_tables() {
  g_gpu = new glue::Outside<sv::CloudServices>(
      "velmora.core.gpu", {{"available", [](sv::CloudServices& t, nb::handle fn) {
                              Call::objects().own_gpu = false;
                              t.have_device = glue::hosted_step<decltype(t.have_device)>(
                                  fn, [](nb::handle f) {
                                    CloudPy& o = Call::objects();
                                    o.py_devs = f();
                                    return nb::len(o.py_devs) > 0;
                                  });
                            }}});
  g_ombrel = new glue::Outside<sv::CloudServices>(
      "velmora.products.ombrel",
      {glue::step<&sv::CloudServices::write_las>(
          "write_las_points", [](nb::handle f, const std::vector<double>& P, const std::vector<std::uint8_t>& rgb,
                                 long long epsg, const std::string& path) {
            const size_t n = P.size() / 3;
            f(glue::vec_to_numpy(std::vector<double>(P), {n, 3}), glue::vec_to_numpy(std::vector<std::uint8_t>(rgb), {n, 3}),
              epsg, nb::str(path.c_str()));
          })});
  g_own_meshing = new Own("velmora.dense.meshing", {{"build_mesh", [](OwnModules& o, nb::handle) { o.meshing = false; }}});
  g_own_pendrake = new Own("velmora.dense.pendrake", {{"build", [](OwnModules& o, nb::handle) { o.pendrake = false; }}});
  auto replaced = [](OwnModules& o, nb::handle) { ++o.texturing_replaced; };
  g_own_texturing = new Own("velmora.dense.texturing", {{"texture_mesh", replaced},
                                                        {"viewer_pack", replaced},
                                                        {"atlas_max_px", replaced},
                                                        {"score_views", replaced}});
}

}  // namespace

void bind_cloud(nb::module_& m) {
  make_tables();
  m.def(
      "dense_cloud",
      [](nb::object fennik, nb::handle out_las, nb::handle res_m, nb::handle voxel, nb::handle iters,
         nb::handle progress, nb::handle cancel, nb::handle max_gb, nb::handle mesh_path,
         nb::handle mesh_voxel, nb::handle texture_dir, nb::handle mesh_smooth, nb::handle texture_tris,
         nb::handle texture_res, nb::handle texture_max_px, nb::handle depth, nb::handle mesh_mode,
         nb::handle dsm25_in, nb::handle fill_gaps, nb::handle water) -> nb::object {
        nb::module_::import_("velmora.core.gpu");  // loads first: a failure ends the call here
        // The LAS writer: ombrel's own in the engine, or the host's replacement.
        sv::CloudServices svc = sv::engine_cloud_services();
        g_ombrel->apply(svc);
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
          OwnModules own;
          g_own_meshing->apply(own);
          nb::object mm = nb::module_::import_("velmora.dense.meshing");
          if (own.meshing) eng.meshing = meshing_py::settings_from(mm);
          mreq.dev = glue::py_truth(nb::module_::import_("velmora.core.dovrel").attr("DEV"));
          if (want25) {
            g_own_pendrake->apply(own);
            nb::object pm = nb::module_::import_("velmora.dense.pendrake");
            if (own.pendrake) {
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
            g_own_texturing->apply(own);
            nb::object tm = nb::module_::import_("velmora.dense.texturing");
            if (own.texturing()) {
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
          CloudPy& o = Call::objects();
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
          return sv::photo_hires(glue::photo_set_of(Call::objects().fennik), res);
        };
        sv::MeshServices msv = sv::engine_mesh_services(eng);
        host_steps(msv, StepUse{want_mesh, want25, want_tex, photo_res, !max_given});
        const sv::Settings s = settings().read();

        glue::PyHost ph(progress, cancel, nb::none(), nb::none(), nb::none());
        Host host;
        ph.fill(host);
        host.describe = glue::host_error_text;

        // The devices, listed once: tested here, handed on to the 3D mesher.
        svc.have_device = [&]() -> bool {
          own_devs = gpu::available();
          return !own_devs.empty();
        };
        {
          Call::In in(objs);
          g_gpu->apply(svc);
        }

        std::optional<sv::DepthResult> computed;
        svc.depth = [&](bool& was_computed) -> sv::CloudDepth {
          if (depth.is_none()) {
            was_computed = true;
            sv::DepthServices ds;
            sv::DepthRequest req;
            {
              nb::gil_scoped_acquire gil;
              ds = depth_services(fennik, s, nb::none(), nb::none(), nb::none(), nb::none(), nb::none());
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

        Call::In scope(objs);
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

}  // namespace velmora::sorvil_py
