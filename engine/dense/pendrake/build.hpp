#pragma once
// The 2.5D mesh of a DSM in one call: the grid mesh restricted to what enough working
// images see, a colour per vertex from the best view and a normal per vertex. Each step
// is a replaceable entry of BuildServices; engine_build_services gives the engine's own.
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "base/callbacks.hpp"
#include "dense/pendrake/colors.hpp"
#include "dense/pendrake/grid_mesh.hpp"
#include "dense/pendrake/settings.hpp"
#include "platform/meshing/mesh.hpp"

namespace velmora::pendrake {

struct BuildRequest {
  Dsm dsm;
  double target_res = 1.0;
  // The vertex test is on: some images must see a vertex.
  bool cover = false;
  long long min_cover = 2;
  Views views;
};

// The grid mesh's rim band as bound when the module was loaded (build passes neither).
struct RimDefaults {
  std::optional<double> rim_m;
  double rim_slope = 3.0;
};

struct BuildServices {
  // The vertex test for the views and the least number of images.
  std::function<KeepFn(const Views& views, long long min_cover)> coverage_fn;
  // The grid mesh of the DSM with the rim defaults and the vertex test (empty: none).
  std::function<GridMesh(const Dsm& dsm, double target_res, const KeepFn& keep)> grid_mesh;
  std::function<VertexColors(const meshing::VertsRef& V, const meshing::FacesRef& F,
                             const Views& views, const Progress& progress)>
      vertex_colors;
  std::function<meshing::Normals(const meshing::VertsRef& V, const meshing::FacesRef& F)>
      vertex_normals;
  // The ranking the engine's colours take each face's best view from.
  std::function<std::vector<std::int32_t>(const meshing::VertsRef& V, const meshing::FacesRef& F,
                                          const Views& views, const Progress& progress)>
      best_views;
};

// The engine's steps; k_top is the texturing ranking's candidate count.
BuildServices engine_build_services(const Settings& s, const RimDefaults& rim, int k_top);
// `svc` with every step left empty filled with the engine's own; the engine's colours rank
// faces with the table's best_views, a replaced one too.
BuildServices with_engine_steps(BuildServices svc, const Settings& s, const RimDefaults& rim, int k_top);

// What of the caller's values the engine's own steps read, given the steps a host
// replaced (the non-empty entries of `replaced`) and whether the vertex test is on: the
// DSM for the grid mesh, the least cover for the engine's vertex test under the engine's
// grid mesh, the views for it and for the colours, their pixels for the colours only.
struct BuildInputs {
  bool dsm = false, min_cover = false, views = false, bgr = false;
};
BuildInputs build_inputs(const BuildServices& replaced, bool cover);

struct Built {
  GridMesh mesh;  // vsup is dropped
  VertexColors colors;
  meshing::Normals normals;
  double seconds = 0;  // wall clock from the vertex test to the normals
};

// The steps in order: vertex test, grid mesh, one progress line with the cell asked for
// and the counts, colours (their progress silenced), normals.
Built build(const BuildRequest& q, const BuildServices& svc, const Progress& progress);

// "  Lưới 2,5D từ DSM: ô {target_res:g} m, {n:,} đỉnh, {m:,} tam giác"
std::string mesh_line(double target_res, long long vertices, long long faces);

}  // namespace velmora::pendrake
