#pragma once
// run_hull: the visual-hull object mode from a stored object-mode archive, all in the
// engine (no GPU, no cancel): floor, working views, silhouettes and their mosaic, carving,
// surface, simplification, per-view depth, texture, and the meshes in the floor frame.
#include <functional>
#include <optional>
#include <string>

#include <opencv2/core.hpp>

#include "base/callbacks.hpp"
#include "base/errors.hpp"
#include "dense/sorvil/settings.hpp"
#include "dense/texturing/settings.hpp"
#include "dense/tolvane/finish.hpp"
#include "dense/tolvane/hull.hpp"
#include "dense/tolvane/record.hpp"
#include "dense/tolvane/settings.hpp"

namespace velmora::tolvane {

struct HullOptions {
  long long size = 1600;        // long side of the working views
  double roi = 0.3;             // half-width of the carving region, in UNIT_DIST
  std::optional<double> vox;    // cell edge; none or 0: rho / 110
  long long tex_size = 3200;    // long side of the photographs texture pixels come from
  double ncc_thr = 0.5;
  double std_thr = 3.0;
  long long tol_views = 1;
  // ValueError unless both long sides are positive.
  void Check() const {
    if (size < 1 || tex_size < 1) throw ValueError("size and tex_size must be positive");
  }
};

struct HullResult {
  std::string ply;          // "luoi.ply" in the output folder
  std::string texture_dir;  // the folder "luoi_kc"
  long long tris = 0;       // triangles of the final mesh
};

// The steps of a run a host may replace; engine_hull_services gives the engine's own.
struct HullServices {
  std::function<FloorPlane(const Points3& X, const Points3& C)> fit_floor;
  std::function<Views(const ObjectRecord& rec, const std::vector<int>& indices, long long size)>
      make_views;
  std::function<Masks(const ObjectRecord& rec, const Views& views, const Vec3& n, double h,
                      const MaskOptions& opt)>
      floor_masks;
  std::function<CarveResult(const Views& views, const Masks& masks, const Vec3& n, double h,
                            double rho, double vox, long long tol_views)>
      carve;
  std::function<meshing::Mesh(const Occupancy& occ, const HullFrame& frame)> hull_mesh;
  std::function<cv::Mat(const meshing::Verts& V, const meshing::Faces& F, const sorvil::View& v)>
      render_depth;
  // The mesh and texture steps of the other modules, as the finishing of a scan holds
  // them: simplify, texture_mesh, write_obj, viewer_pack, vertex_normals and write_ply.
  // The run gives texture_mesh no cancel, and the other fields are not used.
  FinishServices outside;
};
// The simplification is the plain one (no cap on the edges it grows).
HullServices engine_hull_services(const sorvil::Settings& ss, const texturing::Settings& ts,
                                  const Progress& progress);

// The picture of the first six views (lowest indices) with their silhouettes tinted red,
// each scaled by 0.4, in two rows of three. Slots without a view, and tiles of another
// size than the first, are black tiles of the first tile's size (a differing tile drawn
// into its top-left corner). Empty without views.
cv::Mat mask_mosaic(const Views& views, const Masks& masks);

// The output folder is created (with its parents) before the archive is read; the views
// are the archive's registered photographs only (a photograph that did not register has
// a placeholder pose and would carve away what it sees). Writes "mat_na.jpg", the
// textured set and viewer package in "luoi_kc" and "luoi.ply" (grey 160, vertex normals),
// both meshes in the floor frame (the floor is z = 0). Errors of the steps pass through
// unchanged; the empty hull is RuntimeError kEmptyHull after "mat_na.jpg" was written.
HullResult run_hull(const std::string& out_dir, const std::string& fennik_in,
                    const HullOptions& opt, const Settings& s, const sorvil::Settings& ss,
                    const texturing::Settings& ts, const Progress& progress,
                    const HullServices& svc);
// The same with the engine's own steps.
HullResult run_hull(const std::string& out_dir, const std::string& fennik_in,
                    const HullOptions& opt, const Settings& s, const sorvil::Settings& ss,
                    const texturing::Settings& ts, const Progress& progress);

}  // namespace velmora::tolvane
