#pragma once
// The visual hull of an object standing on a textured floor: the floor plane from the
// sparse points, an object silhouette per photograph by comparing photographs through the
// floor plane, a floor-aligned voxel grid carved by the silhouettes, its surface, and a
// depth image of that surface per photograph.
#include <Eigen/Core>
#include <opencv2/core.hpp>

#include <array>
#include <cstdint>
#include <utility>
#include <vector>

#include "base/callbacks.hpp"
#include "base/errors.hpp"
#include "dense/sorvil/view.hpp"
#include "dense/tolvane/geometry.hpp"
#include "platform/meshing/mesh.hpp"

namespace velmora::tolvane {

// Image index -> working view, in the caller's order.
using Views = std::vector<std::pair<int, sorvil::View>>;
// Image index -> silhouette (CV_8U, 1 object, 0 floor or background), in view order.
using Masks = std::vector<std::pair<int, cv::Mat>>;

// ---- floor plane ----
struct FloorPlane {
  Vec3 n = Vec3::UnitZ();  // unit normal, on the cameras' side
  double h = 0;            // n . p = h on the floor
  double share = 0;        // points within tol of the best sampled plane, over all points
};

// RANSAC over planes through three distinct points (400 draws from a generator seeded
// with `seed`, each drawn even when useless), a point on a plane when strictly closer
// than `tol`, the first best count kept; the best plane refitted to its points by SVD and
// turned towards the mean camera centre. ValueError for fewer than three points (the
// draw) and when every sample is degenerate (collinear or coincident points).
FloorPlane fit_floor(const Eigen::Ref<const Points3>& X, const Eigen::Ref<const Points3>& C,
                     double tol = 0.6, std::uint64_t seed = 0);

// ---- silhouettes ----
struct MaskOptions {
  int win = 9;           // comparison window side; least distance from a source border
  double ncc_thr = 0.5;  // floor when the combined score is strictly above
  double std_thr = 3.0;  // ... and the local standard deviation strictly above
  // ValueError unless the window has a positive side.
  void Check() const {
    if (win < 1) throw ValueError("win must be a positive window side");
  }
};

// Every view's object mask: each pixel's ray is followed to the floor plane, the floor
// point looked up in up to four sources (pick_sources, 4 to 70 degrees), and windows of
// grey compared by normalised cross-correlation; a pixel is floor when the mean of its
// two best scores passes `ncc_thr` and it has texture. The closed raw object mask goes
// through object_blob. "  Mặt nạ vật thể k/n" after every fourth view. ValueError naming
// a view that has no source.
Masks floor_masks(const Views& views, const Vec3& n, double h, const MaskOptions& opt,
                  const Progress& progress);

// The one solid silhouette of a raw object mask (any non-zero is object): opened by a
// 5 x 5 ellipse, the 8-connected component with the most pixels in the 81 x 81 window
// round the projected object-frame origin (lowest label on ties), its holes (background
// not reached from the border through 4-connected background) filled, dilated by a
// 7 x 7 ellipse. All zero when the origin projects off the image, to no finite pixel, or
// no component reaches the window. CV_8U 0/1.
cv::Mat object_blob(const cv::Mat& obj, const sorvil::View& v);

// ---- carving ----
struct HullFrame {
  Vec3 c0 = Vec3::Zero();  // h n: the floor point nearest the object-frame origin
  Vec3 ex = Vec3::UnitX(), ey = Vec3::UnitY(), n = Vec3::UnitZ();
  double rho = 0, vox = 0;
};

// The occupancy grid: na x na x nc cells, C order (k fastest), cell (i, j, k) centred at
// c0 + ((i + .5) vox - rho) ex + ((j + .5) vox - rho) ey + (k + .5) vox n; 1 kept.
struct Occupancy {
  long long na = 0, nc = 0;
  std::vector<std::uint8_t> cells;
  long long size() const { return na * na * nc; }
};

// (na, nc) = (ceil(2 rho / vox), ceil(1.1 rho / vox)). ValueError unless rho and vox are
// finite and positive (the grid stands on the floor and spans a region round the
// object), or when the counts do not fit an index.
std::array<long long, 2> carve_size(double rho, double vox);

// The memory a carving may take by default: the engine's RAM budget.
long long carve_budget();

struct CarveResult {
  Occupancy occ;
  HullFrame frame;
  long long kept = 0;
};

// A cell is kept when at least `min_views` views see it (depth above 0.5 and its rounded
// pixel inside the image) and at most `tol_views` of them see it off their silhouette.
// Cell centres are rounded to float32 and projected in float32 like the whole-grid
// computation; the grid is carved in slabs along i on all cores, each giving the very
// counts of the whole. "  Khối: kept/N voxel còn lại (na×na×nc, ô vox)" once. KeyError for
// a view without a mask; MemoryError, before anything is allocated, when the grid itself
// needs more than `budget` bytes (negative: carve_budget()).
CarveResult carve(const Views& views, const Masks& masks, const Vec3& n, double h, double rho,
                  double vox, long long tol_views, long long min_views, const Progress& progress,
                  long long budget = -1);

// ---- surface ----
// The message of a grid without any kept cell.
extern const char* const kEmptyHull;

// The largest 6-connected piece of the grid (the first met in scan order on ties), 1.0 in
// a float32 grid with two layers of 0.0 round it, Gaussian-smoothed (sigma 1 cell, cut at
// 4 sigma, mirrored border), meshed at 0.5 by Lewiner's marching cubes and carried into
// the object frame (grid coordinate (i, j, k) on the centre of cell (i, j, k)).
// RuntimeError kEmptyHull without a kept cell; ValueError when the piece is too thin to
// reach 0.5; MemoryError when the working grids need more than `budget` bytes.
meshing::Mesh hull_mesh(const Occupancy& occ, const HullFrame& frame, long long budget = -1);

// ---- depth ----
// The depth image (CV_32F, h x w) of a mesh seen by view v by the painter's algorithm:
// faces whose three corners lie deeper than 0.5 with finite projections, far to near,
// each filled with its mean corner depth (fillConvexPoly, corners in 1/16 pixel, 8-
// connected edges); 0 where no face was drawn.
cv::Mat render_depth(const meshing::VertsRef& V, const meshing::FacesRef& F,
                     const sorvil::View& v);

}  // namespace velmora::tolvane
