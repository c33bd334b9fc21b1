// The host's replacements of the cloud's mesh and texture steps: each wrapper converts the
// engine's arguments (or hands on the objects the host gave or an earlier replaced step
// returned), calls the replacement under the interpreter lock, counted, and converts its
// result back.
#include "cloud_steps.hpp"

#include <nanobind/stl/string.h>

#include "glue/host.hpp"
#include "glue/outside.hpp"

namespace velmora::sorvil_py {

using namespace nb::literals;

namespace {

using glue::owned_mat;

using glue::hosted;

// ---------------------------------------------------------------- the host's steps

using S = sv::MeshServices;
using glue::PyRef;

// The 3D mesh through sorvil's mesh_with_fallback as the module holds it now (the
// host's, or the module's own reaching a replaced mesh module function).
void mesh_3d_py(S& t, nb::handle) {
  // Captures nothing: the function is looked up by name at each call, so the handle passed to
  // mesh_3d_py is ignored and several replaced names can share this one filler.
  t.mesh_3d = [](const sv::Mesh3dCall& c) {
    return hosted([&]() {
      CloudPy& o = Call::objects();
      nb::object fn = nb::borrow(settings().module()).attr("mesh_with_fallback");
      // Views, depth maps and cloud arrays come from the call's CloudPy, which converts each once
      // and then hands out the same object, so a later step sees the arrays this one saw. With no
      // DSM in the call the replacement gets None, not an empty one.
      nb::object r = fn(o.views_py(), o.dmaps_py(*c.dmaps), o.xyz_py(), o.rgb_py(), c.voxel, c.smooth,
                        o.devs_py(), o.prog, o.canc, o.wmaps_py(*c.wmaps),
                        "dsm"_a = c.dsm ? o.dsm_py(*c.dsm) : nb::none());
      // The result is read by position: mesh, smoothing fact, skipped fact.
      std::vector<nb::object> p = unpack_n(r, 3);
      // Keeping the Python mesh makes mesh_part serve its arrays by key to write_ply,
      // boundary_length and simplify, instead of converting the engine's copy back.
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
  // The engine's view list and Host go unused; the replacement gets the call's own views and
  // progress object, and no cancel.
  t.mesh_25d = [](const sv::MeshDsm& d, const std::vector<std::pair<int, sv::View>>&, const Host&) {
    return hosted([&]() {
      CloudPy& o = Call::objects();
      nb::object fn = nb::module_::import_("velmora.dense.pendrake").attr("build");
      nb::object r = fn(o.dsm_py(d), o.views_py(), "progress"_a = o.prog);
      // Stored for mesh_part just as in the 3D step. The smooth and skipped fields of the returned
      // choice keep their defaults.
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
      CloudPy& o = Call::objects();
      nb::object L = nb::module_::import_("velmora.photo.lumarch");
      nb::object cache = L.attr("ImageCache")(o.fennik, tres, "budget"_a = 1);
      // Looked up on the instance, so a replaced ImageCache._decode is the one that runs.
      nb::object dec = cache.attr("_decode");
      // Only the first item of what _decode returns is passed on. The callable is stored because a
      // replaced texture_mesh is given this same object as its hires argument.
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
         // Unlike the mesh fillers, this step holds the very function it was filled with. The
         // engine's DSM and grid are ignored in favour of the host's own objects.
         t.water_dsm = [f = PyRef(fn)](const sv::MeshDsm&, const sv::WaterGrid&) {
           return hosted([&]() {
             CloudPy& o = Call::objects();
             // Storing the result makes dsm_py return it to the meshers from here on, ahead of
             // both the host's original DSM and a conversion of the engine's.
             o.dsm = f.get()(o.dsm_given, o.water);
             return glue::mesh_dsm_of(o.dsm);
           });
         };
       }},
      {"occluder_depth",
       [](S& t, nb::handle fn) {
         t.occluder_depth = [f = PyRef(fn)](const sv::CloudDepth& D) {
           return hosted([&]() {
             // Each map becomes a tuple of depth, None and float16 cost, so depth sits at index 0
             // and cost at index 2. The depth is cloned so that the host's array does not share
             // the engine's buffer.
             nb::dict maps, masks;
             for (const auto& [r, e] : D.maps)
               maps[nb::int_(r)] = nb::make_tuple(glue::mat_to_numpy(e.depth.clone()), nb::none(),
                                                  glue::float16_array(e.cost));
             for (const auto& [r, mk] : D.masks) masks[nb::int_(r)] = glue::bool_array(mk);
             nb::object od = f.get()(maps, masks);
             // The replacement answers with a mapping from view key to a float32 grid; the order
             // of its items becomes the order of the grids.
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

// These stay null until make_services runs, and host_steps uses them without a check, so binding
// must come first.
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
  // Each entry pairs a function's name with the filler to run when it is replaced. Helpers such as
  // smooth_fits have no engine step of their own, so replacing one moves the whole mesh step to
  // Python, where the helper is reached.
  g_meshing = new Outside(
      "velmora.dense.meshing",
      {{"build_mesh", mesh_3d_py},
       {"smooth_fits", mesh_3d_py},
       {"vertex_normals", mesh_25d_py},
       {"write_ply",
        [](S& t, nb::handle fn) {
          // The path comes from the call's objects and the vertices from the engine's world
          // coordinates; only faces, colours and normals go through mesh_part.
          t.write_ply = [f = PyRef(fn)](const std::string&, const meshing::Verts& world, const sv::CloudMesh& m) {
            return hosted([&]() {
              CloudPy& o = Call::objects();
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
              CloudPy& o = Call::objects();
              return glue::py_fact(f.get()(o.mesh_part("V", m), o.mesh_part("F", m)));
            });
          };
        }},
       {"simplify",
        [](S& t, nb::handle fn) {
          // The engine's integer argument is ignored; the host's function gets the call's own tris
          // object.
          t.simplify = [f = PyRef(fn)](const sv::CloudMesh& m, long long) {
            return hosted([&]() {
              CloudPy& o = Call::objects();
              std::vector<nb::object> r =
                  unpack_n(f.get()(o.mesh_part("V", m), o.mesh_part("F", m), o.tris, "progress"_a = o.prog), 2);
              // Kept so that vertex_colors and texture_mesh receive these same arrays; the engine
              // gets converted copies of its own below.
              o.Vt = r[0];
              o.Ft = r[1];
              return meshing::Mesh{glue::mesh_rows<meshing::Verts>(r[0], "float64", "V"), glue::faces32_of(r[1])};
            });
          };
        }},
       {"vertex_colors", [](S& t, nb::handle fn) {
          t.vertex_colors = [f = PyRef(fn)](const meshing::Verts& V, const sv::CloudResult&) {
            return hosted([&]() {
              CloudPy& o = Call::objects();
              // Vt is set only by a replaced simplify; otherwise the engine's vertices are
              // converted.
              nb::object v = o.Vt.is_valid() ? o.Vt : glue::verts_py(V);
              return glue::mesh_rows<meshing::Colors>(f.get()(v, o.xyz_py(), o.rgb_py()), "uint8", "vertex colours");
            });
          };
        }}});
  g_pendrake = new Outside("velmora.dense.pendrake", {{"build", mesh_25d_py},
                                                      {"grid_mesh", mesh_25d_py},
                                                      {"coverage_fn", mesh_25d_py},
                                                      {"vertex_colors", mesh_25d_py}});
  // Kept apart from g_texturing, though the module is the same, because these two names matter to
  // the 2.5D mesh even when no texture is made.
  g_scoring = new Outside("velmora.dense.texturing", {{"valid_masks", mesh_25d_py}, {"score_views", mesh_25d_py}});
  g_texturing = new Outside(
      "velmora.dense.texturing",
      {{"atlas_max_px", atlas_py},
       {"texture_mesh",
        [](S& t, nb::handle fn) {
          t.texture_mesh = [f = PyRef(fn)](const sv::TextureCall& c) {
            return hosted([&]() {
              CloudPy& o = Call::objects();
              // Vertices, faces and photographs each fall back separately: what an earlier
              // replaced step left is used as it is, and anything else is converted from the
              // engine's call.
              nb::object V = o.Vt.is_valid() ? o.Vt : glue::verts_py(*c.V);
              nb::object F = o.Ft.is_valid() ? o.Ft : glue::faces_py(*c.F);
              nb::object hires = o.hires.is_valid() ? o.hires : glue::hires_callable(c.hires);
              nb::dict occ;
              for (const auto& [r, g] : *c.occluders) occ[nb::int_(r)] = glue::mat_to_numpy(g.clone());
              // The Python texture is kept for write_obj and viewer_pack, which then pass on the
              // host's own object.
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
              CloudPy& o = Call::objects();
              // Without a replaced texture_mesh, whichever writer runs first converts the engine's
              // texture and stores it, and the other reuses that object.
              if (!o.tex.is_valid()) o.tex = glue::texture_py(r);
              f.get()(nb::str(dir.c_str()), o.tex, "origin"_a = nb::make_tuple(org[0], org[1], org[2]));
            });
          };
        }},
       {"viewer_pack", [](S& t, nb::handle fn) {
          t.viewer_pack = [f = PyRef(fn)](const std::string& dir, const texturing::TextureResult& r) {
            hosted([&]() {
              CloudPy& o = Call::objects();
              if (!o.tex.is_valid()) o.tex = glue::texture_py(r);
              f.get()(nb::str(dir.c_str()), o.tex);
            });
          };
        }}});
  // All six names lead to one filler: a change to any of them makes the photographs come from the
  // Python cache.
  g_lumarch = new Outside("velmora.photo.lumarch", {{"ImageCache", hires_py},
                                                    {"ImageCache._decode", hires_py},
                                                    {"ground_z", hires_py},
                                                    {"radial_undistort", hires_py},
                                                    {"g.read_meta", hires_py},
                                                    {"g.undist_maps", hires_py}});
  // Memory figures only feed the atlas limit, so replacing one makes the engine ask Python's
  // atlas_max_px, which reads the replaced figure.
  g_memory = new Outside("velmora.photo.lumarch", {{"_mem_status", atlas_py}});
  g_paths = new Outside("velmora.core.paths", {{"total_ram", atlas_py}});
}

}  // namespace

void host_steps(sv::MeshServices& sv, const StepUse& use) {
  // The flags nest: photos and memory count only under texture, and everything but the module's
  // own steps only under mesh. With mesh, texture and memory set but not mesh_25d or photos, the
  // order is meshing, texturing, the two memory sources, then g_own.
  if (use.mesh) {
    g_meshing->apply(sv);
    if (use.mesh_25d) {
      g_pendrake->apply(sv);
      g_scoring->apply(sv);
    }
    if (use.texture) {
      g_texturing->apply(sv);
      if (use.photos) g_lumarch->apply(sv);
      if (use.memory) {
        g_memory->apply(sv);
        g_paths->apply(sv);
      }
    }
  }
  // Applied whatever the flags say, since water_dsm and occluder_depth are filled nowhere else.
  g_own->apply(sv);
}

void bind_cloud_services(nb::module_& m) { make_services(m); }

}  // namespace velmora::sorvil_py
