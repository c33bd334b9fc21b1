// Marching cubes and the distance volume on shapes whose surface is known.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <set>
#include <vector>

#include "platform/meshing/marching_cubes.hpp"
#include "platform/meshing/smooth_gpu.hpp"
#include "platform/meshing/tsdf.hpp"

using namespace velmora::meshing;

TEST(MarchingCubes, EveryPatternCloses) {
  // Each edge of a cube's surface triangulation is shared by two triangles of the same
  // cube or lies on a cube face (where the neighbour continues it): the crossings of a
  // pattern are each used, and no triangle repeats an edge point.
  for (int c = 1; c < 255; ++c) {
    std::set<int> crossing, used;
    for (int e = 0; e < 12; ++e) {
      auto ab = edge_corners(e);
      if (((c >> ab[0]) & 1) != ((c >> ab[1]) & 1)) crossing.insert(e);
    }
    for (const auto& t : cube_triangles(c)) {
      EXPECT_TRUE(t[0] != t[1] && t[1] != t[2] && t[0] != t[2]) << c;
      used.insert(t.begin(), t.end());
    }
    EXPECT_EQ(used, crossing) << c;
  }
  EXPECT_TRUE(cube_triangles(0).empty());
  EXPECT_TRUE(cube_triangles(255).empty());
}

TEST(MarchingCubes, SphereIsClosedWithOutwardNormals) {
  const int n = 24;
  const double step = 0.1, r = 0.83;
  const Eigen::Vector3d o(-1.2, -1.2, -1.2), c(0.013, -0.02, 0.031);
  std::vector<float> v((size_t)n * n * n);
  for (int k = 0; k < n; ++k)
    for (int j = 0; j < n; ++j)
      for (int i = 0; i < n; ++i)
        v[(size_t)((k * n + j) * n + i)] = (float)((o + step * Eigen::Vector3d(i, j, k) - c).norm() - r);
  Mesh m = marching_cubes(v.data(), n, n, n, o, step);
  ASSERT_GT(m.F.rows(), 500);
  EXPECT_NEAR(boundary_length(m.V, m.F), 0.0, 1e-9);
  Normals N = vertex_normals(m.V, m.F);
  for (Eigen::Index i = 0; i < m.V.rows(); ++i) {
    const Eigen::Vector3d p = m.V.row(i).transpose() - c;
    EXPECT_NEAR(p.norm(), r, 0.01);
    EXPECT_GT(N.row(i).cast<double>().dot(p.normalized()), 0.9);
  }
}

namespace {

// A nadir pinhole view over the plane z = 0.1 (between voxel layers) from height `alt`, with a square hole of
// half-side `hole` metres around (hx, hy) in its depth map.
DepthView plane_view(double cx0, double cy0, double alt, double hx, double hy, double hole) {
  DepthView v;
  v.fx = v.fy = 200;
  v.cx = v.cy = 99.5;
  v.Rcw << 1, 0, 0, 0, -1, 0, 0, 0, -1;
  v.C = Eigen::Vector3d(cx0, cy0, alt);
  v.depth = cv::Mat(200, 200, CV_32F, cv::Scalar((float)(alt - 0.1)));
  for (int r = 0; r < 200; ++r)
    for (int c = 0; c < 200; ++c) {
      const double x = cx0 + (c - v.cx) / v.fx * alt, y = cy0 - (r - v.cy) / v.fy * alt;
      if (std::abs(x - hx) < hole && std::abs(y - hy) < hole) v.depth.at<float>(r, c) = 0;
    }
  return v;
}

double open_edges_near(const Mesh& m, double hx, double hy, double rad) {
  // Length of the open boundary whose edges lie within rad of (hx, hy).
  std::map<std::pair<int, int>, int> uses;
  for (Eigen::Index f = 0; f < m.F.rows(); ++f)
    for (int j = 0; j < 3; ++j) {
      int a = m.F(f, j), b = m.F(f, (j + 1) % 3);
      if (a > b) std::swap(a, b);
      ++uses[{a, b}];
    }
  double len = 0;
  for (auto& [e, n] : uses) {
    if (n != 1) continue;
    const Eigen::RowVector3d a = m.V.row(e.first), b = m.V.row(e.second);
    const Eigen::RowVector3d mid = 0.5 * (a + b);
    if (std::hypot(mid[0] - hx, mid[1] - hy) < rad) len += (a - b).norm();
  }
  return len;
}

}  // namespace

TEST(Tsdf, PlaneFromViewsAndHoleFilling) {
  const double vox = 0.25;
  std::vector<DepthView> views;
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) views.push_back(plane_view(i * 4.0, j * 4.0, 40.0, 4.0, 4.0, 1.5));
  for (int mode = 0; mode < 3; ++mode) {
    Volume vol(vox, 3 * vox);
    for (const auto& v : views) EXPECT_GT(vol.integrate(v, 2), 0);
    if (mode == 1) vol.fill_holes(8, 0.05f, 2);
    if (mode == 2) {
      Settings s;
      s.SMOOTH_GPU_BYTES = 0;
      fill_holes_gpu(vol, 8, s);
    }
    Mesh m = vol.extract(2);
    ASSERT_GT(m.F.rows(), 1000);
    // Inside the covered area (the filling also carries the surface a little beyond it).
    double worst = 0;
    for (Eigen::Index i = 0; i < m.V.rows(); ++i)
      if (std::abs(m.V(i, 0) - 4.0) < 8 && std::abs(m.V(i, 1) - 4.0) < 8)
        worst = std::max(worst, std::abs(m.V(i, 2) - 0.1));
    EXPECT_LT(worst, mode == 0 ? 0.02 : 0.2) << mode;
    const double open = open_edges_near(m, 4.0, 4.0, 3.0);
    if (mode == 0)
      EXPECT_GT(open, 8.0);  // the hole's rim, about 4 x 3 m
    else
      EXPECT_LT(open, 0.5) << mode;
  }
}
