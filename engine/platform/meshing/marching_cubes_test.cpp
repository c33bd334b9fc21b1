// Marching cubes and the distance volume on shapes whose surface is known.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <random>
#include <set>
#include <vector>

#include "base/errors.hpp"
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

// The views fused at `vox`, then (mode 1) holes filled on the processor or (mode 2) through
// the OpenCL path, and the surface extracted.
Mesh fused_mesh(const std::vector<DepthView>& views, double vox, int mode) {
  Volume vol(vox, 3 * vox);
  for (const auto& v : views) EXPECT_GT(vol.integrate(v, 2), 0);
  if (mode == 1) vol.fill_holes(8, 0.05f, 2);
  if (mode == 2) {
    Settings s;
    s.SMOOTH_GPU_BYTES = 0;
    fill_holes_gpu(vol, 8, s);
  }
  return vol.extract(2);
}

}  // namespace

TEST(Tsdf, PlaneFromViewsAndHoleFilling) {
  const double vox = 0.25;
  std::vector<DepthView> views;
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) views.push_back(plane_view(i * 4.0, j * 4.0, 40.0, 4.0, 4.0, 1.5));
  for (int mode = 0; mode < 3; ++mode) {
    Mesh m = fused_mesh(views, vox, mode);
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

TEST(Tsdf, HoleUnderObliqueRaysCloses) {
  // Wide views beside a hole in every map: their rays pass low over it, so the voxels
  // above it are seen empty (truncated) down to the plane, and filling must still close it.
  const double vox = 0.25;
  std::vector<DepthView> views;
  for (int i = -1; i <= 1; i += 2)
    for (int j = -1; j <= 1; j += 2) {
      DepthView v = plane_view(4.0 + 8.0 * i, 4.0 + 8.0 * j, 12.0, 4.0, 4.0, 1.5);
      v.fx = v.fy = 100;
      for (int r = 0; r < 200; ++r)
        for (int c = 0; c < 200; ++c) {
          const double x = v.C[0] + (c - v.cx) / v.fx * 11.9, y = v.C[1] - (r - v.cy) / v.fy * 11.9;
          v.depth.at<float>(r, c) = std::abs(x - 4.0) < 1.5 && std::abs(y - 4.0) < 1.5 ? 0.f : 11.9f;
        }
      views.push_back(v);
    }
  // modes: none, filling, filling on the device, the plane as a DSM instead
  for (int mode = 0; mode < 4; ++mode) {
    Volume vol(vox, 3 * vox, 0.5);
    for (const auto& v : views) vol.integrate(v, 2);
    if (mode == 1) vol.fill_holes(8, 0.05f, 2);
    if (mode == 2) {
      Settings s;
      s.SMOOTH_GPU_BYTES = 0;
      fill_holes_gpu(vol, 8, s);
    }
    if (mode == 3) {
      DsmGrid d;
      d.x0 = -6.0;
      d.y1 = 14.0;
      d.res = 0.25;
      d.Z = cv::Mat(80, 80, CV_32F, cv::Scalar(0.1f));
      d.support = cv::Mat(80, 80, CV_8U, cv::Scalar(1));
      vol.integrate_dsm(d, 0.05f, 2);
    }
    Mesh m = vol.extract(2);
    const double open = open_edges_near(m, 4.0, 4.0, 3.0);
    if (mode == 0) {
      EXPECT_GT(open, 8.0);
      continue;
    }
    EXPECT_LT(open, 0.5) << mode;
    double worst = 0;
    int inside = 0;
    for (Eigen::Index i = 0; i < m.V.rows(); ++i)
      if (std::hypot(m.V(i, 0) - 4.0, m.V(i, 1) - 4.0) < 1.5) {
        worst = std::max(worst, std::abs(m.V(i, 2) - 0.1));
        ++inside;
      }
    EXPECT_GT(inside, 20) << mode;
    EXPECT_LT(worst, 0.2) << mode;
  }
}

namespace {

// A nadir view from 40 m over the plane z = 0.1 with a 4 m square block whose flat roof is at
// z = 8.1 around (4, 4): the roof and the ground are measured, the walls are not (a ray
// that meets the block below its roof has no depth).
DepthView block_view(double cx0, double cy0) {
  const double alt = 40.0, roof = 8.1, half = 2.0;
  DepthView v = plane_view(cx0, cy0, alt, 0.0, 0.0, 0.0);
  auto inside = [&](double x, double y) { return std::abs(x - 4.0) < half && std::abs(y - 4.0) < half; };
  for (int r = 0; r < 200; ++r)
    for (int c = 0; c < 200; ++c) {
      const double dx = (c - v.cx) / v.fx, dy = -(r - v.cy) / v.fy;
      auto at = [&](double z, double& x, double& y) {
        x = cx0 + dx * (alt - z);
        y = cy0 + dy * (alt - z);
      };
      double x, y;
      at(roof, x, y);
      if (inside(x, y)) {
        v.depth.at<float>(r, c) = (float)(alt - roof);
        continue;
      }
      for (int k = 0; k <= 60; ++k) {
        at(0.1 + (roof - 0.1) * k / 60.0, x, y);
        if (inside(x, y)) {
          v.depth.at<float>(r, c) = 0.f;
          break;
        }
      }
    }
  return v;
}

}  // namespace

TEST(Tsdf, FillingPutsNoSurfaceInsideABlock) {
  // The space inside the block is unseen between the roof's band and the ground seen past
  // its walls; the filling closes holes in the surface, it does not wall off that space.
  const double vox = 0.25;
  std::vector<DepthView> views;
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) views.push_back(block_view(i * 4.0, j * 4.0));
  for (int mode = 0; mode < 3; ++mode) {
    Mesh m = fused_mesh(views, vox, mode);
    int roof = 0, between = 0;
    for (Eigen::Index i = 0; i < m.V.rows(); ++i) {
      if (std::abs(m.V(i, 0) - 4.0) >= 1.5 || std::abs(m.V(i, 1) - 4.0) >= 1.5) continue;
      roof += std::abs(m.V(i, 2) - 8.1) < 0.2;
      between += m.V(i, 2) > 1.0 && m.V(i, 2) < 7.1;
    }
    EXPECT_GT(roof, 100) << mode;
    EXPECT_EQ(between, 0) << mode;
  }
}

TEST(Tsdf, WeakOrLoneObservationsPlaceNoSurface) {
  // Nine maps of the plane; a tenth, 2 m too deep at weight 0.1, alone behind the plane.
  const double vox = 0.25;
  std::vector<DepthView> views;
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) views.push_back(plane_view(i * 4.0, j * 4.0, 40.0, 4.0, 4.0, 0.0));
  DepthView off = plane_view(4.0, 4.0, 40.0, 4.0, 4.0, 0.0);
  off.depth += 2.0;
  off.weight = cv::Mat(off.depth.size(), CV_32F, cv::Scalar(0.1f));
  views.push_back(off);
  for (double min_weight : {0.0, 0.5}) {
    Volume vol(vox, 3 * vox, min_weight);
    for (const auto& v : views) vol.integrate(v, 2);
    Mesh m = vol.extract(2);
    int deep = 0;
    for (Eigen::Index i = 0; i < m.V.rows(); ++i) deep += m.V(i, 2) < -1.0;
    if (min_weight == 0.0)
      EXPECT_GT(deep, 1000);  // the weak map's phantom plane
    else
      EXPECT_EQ(deep, 0);
  }
  // With two maps required, a depth that one map alone puts where no other looks (behind
  // the plane) leaves no speck; the plane itself stays.
  views.pop_back();
  views[4].depth(cv::Rect(100, 100, 4, 4)).setTo(45.0f);
  for (int min_maps : {1, 2}) {
    Volume vol(vox, 3 * vox, 0.5, min_maps);
    for (const auto& v : views) vol.integrate(v, 2);
    Mesh m = vol.extract(2);
    int deep = 0;
    for (Eigen::Index i = 0; i < m.V.rows(); ++i) deep += m.V(i, 2) < -1.0;
    EXPECT_EQ(deep > 0, min_maps == 1) << min_maps;
    EXPECT_GT(m.F.rows(), 1000);
  }
}

TEST(Tsdf, SphereAcrossBlocksIsClosedWhateverTheWorkers) {
  // A sphere's distance written into blocks on both sides of the origin: the extraction
  // must join the triangles of neighbouring blocks through shared vertices, as the dense
  // marching cubes of the same samples does, with one mesh for any number of workers.
  const double vox = 0.1, r = 1.03;
  const Eigen::Vector3d c(0.013, -0.27, 0.031);
  Volume vol(vox, 3 * vox, 0.5);
  const int lo = -2, hi = 2;  // blocks of 0.8 m: [-1.6, 1.6) on each axis
  for (int bz = lo; bz < hi; ++bz)
    for (int by = lo; by < hi; ++by)
      for (int bx = lo; bx < hi; ++bx) {
        Block& b = vol.block(vol.get_or_add({bx, by, bz}));
        for (int a = 0; a < kBlockVoxels; ++a) {
          const Eigen::Vector3d p = vox * Eigen::Vector3d(bx * kBlock + a % kBlock, by * kBlock + a / kBlock % kBlock,
                                                          bz * kBlock + a / (kBlock * kBlock));
          b.t[(size_t)a] = (float)std::clamp(((p - c).norm() - r) / (3 * vox), -1.0, 1.0);
          b.w[(size_t)a] = 1;
          b.maps[(size_t)a] = 1;
        }
      }
  const Mesh m = vol.extract(1);
  ASSERT_GT(m.F.rows(), 2000);
  EXPECT_NEAR(boundary_length(m.V, m.F), 0.0, 1e-9);
  std::set<std::array<double, 3>> pos;
  std::vector<int> uses((size_t)m.V.rows(), 0);
  for (Eigen::Index i = 0; i < m.V.rows(); ++i) {
    pos.insert({m.V(i, 0), m.V(i, 1), m.V(i, 2)});
    EXPECT_NEAR((m.V.row(i).transpose() - c).norm(), r, 0.01);
  }
  for (Eigen::Index f = 0; f < m.F.rows(); ++f)
    for (int j = 0; j < 3; ++j) ++uses[(size_t)m.F(f, j)];
  EXPECT_EQ(pos.size(), (size_t)m.V.rows());
  EXPECT_EQ(*std::min_element(uses.begin(), uses.end()) > 0, true);
  // The dense marching cubes over the same samples.
  const int n = (hi - lo) * kBlock;
  std::vector<float> dense((size_t)n * n * n);
  for (int k = 0; k < n; ++k)
    for (int j = 0; j < n; ++j)
      for (int i = 0; i < n; ++i) {
        const Block& b = vol.block((size_t)vol.find({lo + i / kBlock, lo + j / kBlock, lo + k / kBlock}));
        dense[(size_t)((k * n + j) * n + i)] =
            b.t[(size_t)(((k % kBlock) * kBlock + j % kBlock) * kBlock + i % kBlock)];
      }
  const Mesh d = marching_cubes(dense.data(), n, n, n, Eigen::Vector3d::Constant(lo * kBlock * vox), vox);
  EXPECT_EQ(m.F.rows(), d.F.rows());
  EXPECT_EQ(m.V.rows(), d.V.rows());
  for (int w : {2, 5}) {
    const Mesh o = vol.extract(w);
    EXPECT_TRUE(o.V == m.V && o.F == m.F) << w;
  }
}

TEST(Tsdf, FusionIsTheSameWhateverTheWorkersAndSchedule) {
  // Bands found side by side and fused on several workers, against one map at a time on
  // one: the same blocks in the same order with the same voxels.
  std::vector<DepthView> views;
  for (int i = 0; i < 3; ++i) views.push_back(plane_view(i * 5.0, 2.0 * i, 30.0 + 4 * i, 4.0, 4.0, 1.5));
  views[1].depth(cv::Rect(50, 60, 40, 30)).setTo(20.0f);  // a box standing on the plane
  views[2].weight = cv::Mat(views[2].depth.size(), CV_32F, cv::Scalar(0.7f));
  // And all the maps block by block (c), on several workers.
  Volume a(0.25, 0.75, 0.5), b(0.25, 0.75, 0.5), c(0.25, 0.75, 0.5);
  a.allocate(views, 3);
  c.allocate(views, 3);
  for (const auto& v : views) b.allocate(v, 1);
  long long na = 0, nb = 0;
  for (const auto& v : views) na += a.fuse(v, 3);
  for (const auto& v : views) nb += b.fuse(v, 1);
  const long long nc = c.fuse(views, 3);
  EXPECT_GT(na, 100000);
  EXPECT_EQ(na, nb);
  EXPECT_EQ(na, nc);
  ASSERT_EQ(a.size(), b.size());
  ASSERT_EQ(a.size(), c.size());
  for (size_t i = 0; i < a.size(); ++i) {
    ASSERT_EQ(a.key(i), b.key(i)) << i;
    EXPECT_TRUE(a.block(i).t == b.block(i).t && a.block(i).w == b.block(i).w && a.block(i).maps == b.block(i).maps) << i;
    EXPECT_TRUE(a.block(i).t == c.block(i).t && a.block(i).w == c.block(i).w && a.block(i).maps == c.block(i).maps) << i;
  }
  // A stop request between the rounds of blocks is honoured.
  int asked = 0;
  EXPECT_THROW(c.fuse(views, 3, [&] { return ++asked == 3; }), velmora::Cancelled);
  EXPECT_EQ(asked, 3);
}

TEST(Tsdf, VectorFusionGivesTheScalarLoopsBits) {
  // Maps full of what the voxel loop tells apart: holes, NaN and infinite depths, steps
  // between neighbours (no interpolation across them), bumps of 0.34 m on every fourth pixel
  // (interpolated across, moving the depth by most of what it may), depths within a hair of the
  // truncation, weights of 0, NaN and infinity, a camera inside the volume (voxels behind
  // it) and a map of 3 x 2 pixels; the vector loop must leave every voxel as the scalar one.
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> jitter(-1.f, 1.f);
  std::vector<DepthView> views;
  for (int i = 0; i < 3; ++i) {
    DepthView v = plane_view(i * 3.0, 1.5 * i, 12.0 + 3 * i, 2.0, 2.0, 1.0);
    if (i == 1) {  // an oblique look
      const double a = 0.6;
      Eigen::Matrix3d tilt;
      tilt << 1, 0, 0, 0, std::cos(a), -std::sin(a), 0, std::sin(a), std::cos(a);
      v.Rcw = v.Rcw * tilt;
    }
    for (int r = 0; r < v.depth.rows; ++r)
      for (int c = 0; c < v.depth.cols; ++c) {
        float& d = v.depth.at<float>(r, c);
        if (d <= 0) continue;
        const int pick = (int)(rng() % 40);
        if (pick == 0) d = std::numeric_limits<float>::quiet_NaN();
        else if (pick == 1) d = std::numeric_limits<float>::infinity();
        else if (pick == 2) d = -1.f;
        else if (pick < 6) d += 0.375f + 0.01f * jitter(rng);  // about the interpolation's limit
        else if (pick < 9) d += 1.125f * jitter(rng);  // about the truncation and beyond
        else d += 0.02f * jitter(rng) + 0.34f * (float)(r & c & 1);  // bumps the interpolation follows
      }
    views.push_back(v);
  }
  cv::Mat w(views[2].depth.size(), CV_32F);
  for (int r = 0; r < w.rows; ++r)
    for (int c = 0; c < w.cols; ++c) {
      const int pick = (int)(rng() % 30);
      w.at<float>(r, c) = pick == 0 ? 0.f : pick == 1 ? std::numeric_limits<float>::quiet_NaN()
                        : pick == 2 ? std::numeric_limits<float>::infinity() : pick == 3 ? -0.5f
                                    : 0.2f + 0.8f * std::abs(jitter(rng));
    }
  views[2].weight = w;
  // Inside the volume, looking down at the plane from 0.6 m.
  DepthView inside = plane_view(2.0, 2.0, 0.7, 0.0, 0.0, 0.0);
  inside.fx = inside.fy = 60;
  views.push_back(inside);
  DepthView tiny = plane_view(1.0, 1.0, 3.0, 0.0, 0.0, 0.0);
  tiny.depth = cv::Mat(2, 3, CV_32F, cv::Scalar(2.9f));
  tiny.cx = 1.0;
  tiny.cy = 0.5;
  tiny.fx = tiny.fy = 2.0;
  views.push_back(tiny);
  Volume a(0.25, 0.75, 0.5), b(0.25, 0.75, 0.5);
  for (Volume* vol : {&a, &b}) {
    vol->allocate(views, 2);
    for (int z = -2; z <= 1; ++z)
      for (int y = -2; y <= 2; ++y)
        for (int x = -2; x <= 3; ++x) vol->get_or_add({x, y, z});
  }
  long long na = 0, nb = 0;
  for (int round = 0; round < 2; ++round)
    for (const auto& v : views) {
      na += a.fuse(v, 2, FuseKernel::scalar);
      nb += b.fuse(v, 2, FuseKernel::best);
    }
  EXPECT_GT(na, 100000);
  EXPECT_EQ(na, nb);
  ASSERT_EQ(a.size(), b.size());
  size_t differ = 0;
  for (size_t i = 0; i < a.size(); ++i)
    differ += std::memcmp(a.block(i).t.data(), b.block(i).t.data(), sizeof(float) * kBlockVoxels) != 0 ||
              std::memcmp(a.block(i).w.data(), b.block(i).w.data(), sizeof(float) * kBlockVoxels) != 0 ||
              a.block(i).maps != b.block(i).maps;
  EXPECT_EQ(differ, 0u);
}

TEST(Mesh, DropSmallParts) {
  // A unit square (area 1) and a small triangle (area 0.005) apart from it.
  Mesh m;
  m.V.resize(7, 3);
  m.V << 5, 5, 0, 0, 0, 0, 1, 0, 0, 5.1, 5, 0, 1, 1, 0, 0, 1, 0, 5, 5.1, 0;
  m.F.resize(3, 3);
  m.F << 1, 2, 4, 0, 3, 6, 1, 4, 5;
  Mesh a = m;
  drop_small_parts(a, 0.01);
  ASSERT_EQ(a.F.rows(), 2);
  ASSERT_EQ(a.V.rows(), 4);
  EXPECT_EQ(a.V(0, 0), 0.0);  // the kept vertices in their old order
  EXPECT_EQ(a.V(3, 1), 1.0);
  EXPECT_EQ(a.F(0, 0), 0);
  EXPECT_EQ(a.F(1, 2), 3);
  EXPECT_NEAR(boundary_length(a.V, a.F), 4.0, 1e-12);
  Mesh b = m;
  drop_small_parts(b, 0.001);
  EXPECT_EQ(b.F.rows(), 3);
  EXPECT_EQ(b.V.rows(), 7);
}
