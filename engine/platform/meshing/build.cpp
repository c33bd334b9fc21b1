/*
 * Fuses depth maps, and optionally a DSM grid, into a voxel volume and turns that into one
 * triangle mesh with colours and normals. build_mesh checks its input first, then one Volume
 * carries the state through allocation, fusion, hole filling and extraction. After extraction the
 * work moves to the Mesh, which is pruned, smoothed and finally moved into the result. taubin_cpu
 * is a separate smoother on the neighbour lists of edge_lists; build_mesh smooths through
 * taubin_gpu.
 */
#include "platform/meshing/build.hpp"

#include <algorithm>
#include <cmath>
#include <thread>

#include "base/cpus.hpp"
#include "base/errors.hpp"
#include "base/pyformat.hpp"
#include "platform/meshing/smooth_gpu.hpp"

namespace velmora::meshing {

namespace {

// Up to 8 threads, no more than the processors this process may run on.
int workers() { return std::min(8, usable_cpus()); }

// Neighbour lists of the mesh's edges (each edge once per direction).
void edge_lists(const FacesRef& F, size_t n, std::vector<int>& start, std::vector<int>& adj) {
  // The neighbours of vertex i end up in adj from start[i] up to, not including, start[i + 1]. The
  // single face (0, 1, 2) gives start 0, 2, 4, 6 and adj 1, 2, 0, 2, 0, 1.
  std::vector<std::vector<int>> nb(n);
  for (Eigen::Index f = 0; f < F.rows(); ++f)
    for (int j = 0; j < 3; ++j) {
      const int a = F(f, j), b = F(f, (j + 1) % 3);
      nb[(size_t)a].push_back(b);
      nb[(size_t)b].push_back(a);
    }
  start.assign(n + 1, 0);
  adj.clear();
  for (size_t i = 0; i < n; ++i) {
    // An edge shared by two faces was pushed twice; without removing the repeat it would weigh
    // double in the neighbour mean.
    std::sort(nb[i].begin(), nb[i].end());
    nb[i].erase(std::unique(nb[i].begin(), nb[i].end()), nb[i].end());
    adj.insert(adj.end(), nb[i].begin(), nb[i].end());
    start[i + 1] = (int)adj.size();
  }
}

}  // namespace

// Each iteration is two passes, lambda then mu; a negative mu undoes the shrinkage of the first. A
// pass reads V and writes tmp, so vertex order does not affect the result.
void taubin_cpu(Verts& V, const FacesRef& F, int iters, double lambda, double mu) {
  std::vector<int> start, adj;
  edge_lists(F, (size_t)V.rows(), start, adj);
  Verts tmp(V.rows(), 3);
  for (int it = 0; it < 2 * iters; ++it) {
    const double f = it % 2 == 0 ? lambda : mu;
    for (Eigen::Index i = 0; i < V.rows(); ++i) {
      const int a = start[(size_t)i], b = start[(size_t)i + 1];
      // A vertex in no face has no mean to divide for, but must still be copied because tmp
      // replaces V.
      if (a == b) {
        tmp.row(i) = V.row(i);
        continue;
      }
      Eigen::RowVector3d m = Eigen::RowVector3d::Zero();
      for (int k = a; k < b; ++k) m += V.row(adj[(size_t)k]);
      m /= (double)(b - a);
      tmp.row(i) = V.row(i) + f * (m - V.row(i));
    }
    V.swap(tmp);
  }
}

BuiltMesh build_mesh(const std::vector<DepthView>& views, const VertsRef& xyz, const ColorsRef& rgb,
                     double vox, bool smooth, const std::optional<DsmGrid>& dsm, const Settings& s,
                     const Progress& progress, const Cancel& cancel) {
  // The negated test also rejects NaN.
  if (!(vox > 0) || !std::isfinite(vox))
    throw ValueError("vox must be a positive number of metres, not " + py_repr(vox));
  if (rgb.rows() != xyz.rows())
    throw ValueError("the cloud has " + std::to_string(xyz.rows()) + " points but " +
                     std::to_string(rgb.rows()) + " colours");
  // Voxel numbers must fit the volume's keys (2^19 voxels from the origin each way).
  const double lim = 0.9 * (double)(1 << 19) * vox;
  for (size_t i = 0; i < views.size(); ++i) {
    const DepthView& v = views[i];
    if (!v.weight.empty() && v.weight.size() != v.depth.size())
      throw ValueError("a weight map of " + std::to_string(v.weight.rows) + " x " +
                       std::to_string(v.weight.cols) + " for a depth map of " +
                       std::to_string(v.depth.rows) + " x " + std::to_string(v.depth.cols));
    double dmax = 0;
    cv::minMaxLoc(v.depth, nullptr, &dmax);
    // With vox 0.1 the limit is about 47186, so a camera coordinate of 47000 with depths up to 200
    // is refused.
    if (!(v.C.cwiseAbs().maxCoeff() + (std::isfinite(dmax) ? dmax : 0) < lim))
      throw ValueError("the scene is too large for a voxel of " + py_repr(vox));
  }
  const int w = workers();
  Volume vol(vox, s.TRUNC_VOX * vox, s.MIN_WEIGHT, (int)s.MIN_MAPS);
  BuiltMesh out;
  // Every map's band first, then every map over all of it; a last stop request before
  // what follows the fusion.
  vol.allocate(views, w);
  out.updates += vol.fuse(views, w, cancel);
  if (cancelled(cancel)) throw Cancelled();
  if (dsm) out.updates += vol.integrate_dsm(*dsm, (float)s.DSM_WEIGHT, w);
  if (smooth) fill_holes_gpu(vol, (int)s.FILL_VOX, s);
  Mesh m = vol.extract(w);
  // The threshold is an area in voxel faces, so it scales with the voxel size.
  drop_small_parts(m, s.MIN_PART_VOX2 * vox * vox);
  out.blocks = vol.size();
  if (smooth && m.F.rows() > 0) taubin_gpu(m.V, m.F, (int)s.TAUBIN_ITERS, s);
  // Colours and normals follow the final vertex positions, and must be taken before m is moved
  // from.
  out.rgb = vertex_colors(m.V, xyz, rgb, 1);
  out.normals = vertex_normals(m.V, m.F);
  out.V = std::move(m.V);
  out.F = std::move(m.F);
  report(progress, "  Lưới 3D (TSDF, ô " + py_format(vox, "g") + "): " +
                       py_format((long long)out.blocks, ",") + " khối, " +
                       py_format((long long)out.V.rows(), ",") + " đỉnh, " +
                       py_format((long long)out.F.rows(), ",") + " tam giác" +
                       (smooth ? ", đã làm mịn và lấp lỗ" : ""));
  return out;
}

}  // namespace velmora::meshing
