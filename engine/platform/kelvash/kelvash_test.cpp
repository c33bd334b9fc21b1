// The closed mesher on a box standing on a square mat, seen by a ring of pinhole cameras
// whose depth is cast exactly: the mesh is closed, consistently oriented and free of
// self-intersections, with clean depth and with noisy depth holding stray values.
#include <gtest/gtest.h>

#include <CGAL/Exact_predicates_inexact_constructions_kernel.h>
#include <CGAL/Polygon_mesh_processing/orient_polygon_soup.h>
#include <CGAL/Polygon_mesh_processing/polygon_soup_to_polygon_mesh.h>
#include <CGAL/Polygon_mesh_processing/self_intersections.h>
#include <CGAL/Surface_mesh.h>

#include <Eigen/Geometry>

#include <array>
#include <cmath>
#include <map>
#include <random>
#include <vector>

#include "platform/kelvash/kelvash.hpp"

using namespace velmora;

namespace {

// Distance along the ray o + t d to the first of the box [-0.5, 0.5]^2 x [0, 0.6] and the
// mat z = 0, |x|, |y| <= 1.5; infinity when it meets neither.
double cast(const Eigen::Vector3d& o, const Eigen::Vector3d& d) {
  double t0 = 0, t1 = std::numeric_limits<double>::infinity();
  const Eigen::Vector3d lo(-0.5, -0.5, 0.0), hi(0.5, 0.5, 0.6);
  for (int a = 0; a < 3; ++a) {
    double u = (lo[a] - o[a]) / d[a], v = (hi[a] - o[a]) / d[a];
    if (u > v) std::swap(u, v);
    t0 = std::max(t0, u), t1 = std::min(t1, v);
  }
  double t = t0 <= t1 ? t0 : std::numeric_limits<double>::infinity();
  if (d.z() < 0) {
    const double tm = -o.z() / d.z();
    const Eigen::Vector3d p = o + tm * d;
    if (std::abs(p.x()) <= 1.5 && std::abs(p.y()) <= 1.5) t = std::min(t, tm);
  }
  return t;
}

struct Scene {
  std::vector<sorvil::View> views;
  std::vector<cv::Mat> depth;
};

// Two rings of 160 x 120 pinhole cameras looking at the box's centre. `noise`: relative
// depth noise; `stray`: share of pixels given a uniform depth in the map's range.
Scene render(double noise, double stray) {
  Scene s;
  std::mt19937 rng(7);
  std::normal_distribution<double> gauss(0.0, 1.0);
  std::uniform_real_distribution<double> uni(0.0, 1.0);
  const int w = 160, h = 120;
  const double f = 150;
  for (const auto& [elev, n] : std::vector<std::pair<double, int>>{{0.5, 10}, {1.1, 6}}) {
    for (int k = 0; k < n; ++k) {
      const double az = 2 * M_PI * (k + 0.25 * (elev > 1)) / n;
      const Eigen::Vector3d C = 4.0 * Eigen::Vector3d(std::cos(elev) * std::cos(az),
                                                      std::cos(elev) * std::sin(az), std::sin(elev)) +
                                Eigen::Vector3d(0, 0, 0.3);
      const Eigen::Vector3d z = (Eigen::Vector3d(0, 0, 0.3) - C).normalized();
      const Eigen::Vector3d x = z.cross(Eigen::Vector3d::UnitZ()).normalized(), y = z.cross(x);
      Eigen::Matrix3d R;
      R << x, y, z;  // camera axes in the world, as columns
      sorvil::View v;
      v.i = (int)s.views.size();
      v.set_camera(w, h, f, f, (w - 1) / 2.0, (h - 1) / 2.0, R, C);
      v.bgr = cv::Mat(h, w, CV_8UC3, cv::Scalar(40, 120, 200));
      cv::Mat D(h, w, CV_32FC1, cv::Scalar(0));
      double lo = 1e9, hi = 0;
      for (int r = 0; r < h; ++r)
        for (int c = 0; c < w; ++c) {
          const Eigen::Vector3d ray = R * Eigen::Vector3d((c - v.cx()) / f, (r - v.cy()) / f, 1.0);
          const double t = cast(C, ray);
          if (!std::isfinite(t)) continue;
          D.at<float>(r, c) = (float)(t * (1 + noise * gauss(rng)));
          lo = std::min(lo, t), hi = std::max(hi, t);
        }
      for (int r = 0; r < h; ++r)
        for (int c = 0; c < w; ++c)
          if (D.at<float>(r, c) > 0 && uni(rng) < stray) D.at<float>(r, c) = (float)(lo + (hi - lo) * uni(rng));
      s.views.push_back(std::move(v));
      s.depth.push_back(D);
    }
  }
  return s;
}

kelvash::Mesh build(const Scene& s, int workers = 4, kelvash::Stats* stats = nullptr) {
  std::vector<kelvash::DepthInput> maps;
  for (size_t k = 0; k < s.views.size(); ++k) maps.push_back({&s.views[k], s.depth[k], std::to_string(k)});
  kelvash::Settings set;
  set.WORKERS = workers;
  return kelvash::build(maps, set, nullptr, stats);
}

}  // namespace

TEST(Kelvash, MeshIsClosedOrientedAndFreeOfSelfIntersections) {
  using K = CGAL::Exact_predicates_inexact_constructions_kernel;
  using SM = CGAL::Surface_mesh<K::Point_3>;
  namespace PMP = CGAL::Polygon_mesh_processing;
  // (noise, stray share, tolerance of the box's top): depth noise of 0.015 is about 3 pixels,
  // which the maps' median takes down; left as it is, the mat's points lie in a layer and
  // the mat closes as a slab down to its lowest points, 0.12 under it
  struct Case {
    double noise, stray, top;
  };
  for (const auto& [noise, stray, top] : std::vector<Case>{{0.0, 0.0, 0.03}, {0.003, 0.05, 0.03}, {0.015, 0.05, 0.05}}) {
    SCOPED_TRACE("noise " + std::to_string(noise) + ", stray " + std::to_string(stray));
    kelvash::Stats st;
    const kelvash::Mesh m = build(render(noise, stray), 4, &st);
    EXPECT_EQ(st.smoothed, noise > 0.01 ? 16 : 0) << "scatter " << st.scatter;
    ASSERT_GT(m.F.rows(), 1000);
    // every undirected edge in two faces, every directed edge once
    std::map<std::pair<int, int>, int> directed;
    for (Eigen::Index f = 0; f < m.F.rows(); ++f)
      for (int j = 0; j < 3; ++j) ++directed[{m.F(f, j), m.F(f, (j + 1) % 3)}];
    for (const auto& [e, n] : directed) {
      ASSERT_EQ(n, 1);
      ASSERT_TRUE(directed.count({e.second, e.first})) << e.first << " " << e.second;
    }
    std::vector<K::Point_3> P;
    std::vector<std::array<size_t, 3>> T;
    for (Eigen::Index i = 0; i < m.V.rows(); ++i) P.emplace_back(m.V(i, 0), m.V(i, 1), m.V(i, 2));
    for (Eigen::Index f = 0; f < m.F.rows(); ++f) T.push_back({(size_t)m.F(f, 0), (size_t)m.F(f, 1), (size_t)m.F(f, 2)});
    ASSERT_TRUE(PMP::is_polygon_soup_a_polygon_mesh(T));
    SM sm;
    PMP::polygon_soup_to_polygon_mesh(P, T, sm);
    EXPECT_TRUE(CGAL::is_closed(sm));
    std::vector<std::pair<SM::Face_index, SM::Face_index>> hits;
    PMP::self_intersections(sm, std::back_inserter(hits));
    // A vertex split where the inside met itself leaves two fans touching at one point:
    // such a pair counts only when one triangle's far edge crosses the other.
    size_t crossing = 0;
    for (const auto& [f, g] : hits) {
      std::vector<K::Point_3> a, b;
      for (auto u : CGAL::vertices_around_face(sm.halfedge(f), sm)) a.push_back(sm.point(u));
      for (auto u : CGAL::vertices_around_face(sm.halfedge(g), sm)) b.push_back(sm.point(u));
      int ia = -1, ib = -1, shared = 0;
      for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
          if (a[i] == b[j]) ia = i, ib = j, ++shared;
      if (shared != 1) {
        ++crossing;
        continue;
      }
      const K::Triangle_3 ta(a[0], a[1], a[2]), tb(b[0], b[1], b[2]);
      const K::Segment_3 ea(a[(ia + 1) % 3], a[(ia + 2) % 3]), eb(b[(ib + 1) % 3], b[(ib + 2) % 3]);
      if (CGAL::do_intersect(ea, tb) || CGAL::do_intersect(eb, ta)) ++crossing;
    }
    EXPECT_EQ(crossing, 0u) << "of " << hits.size() << " touching face pairs";
    // the box's top (z = 0.6) is in the mesh and nothing lies far below the mat
    EXPECT_NEAR(m.V.col(2).maxCoeff(), 0.6, top);
    EXPECT_GT(m.V.col(2).minCoeff(), -0.05);
  }
}

TEST(Kelvash, SameMeshOnOneAndManyThreads) {
  // The rays are walked on a pool: every ray's votes must land whatever thread walks it
  // and whenever, so the walk's step count and the mesh are those of one thread.
  const Scene scene = render(0.003, 0.05);
  kelvash::Stats one, many;
  const kelvash::Mesh a = build(scene, 1, &one);
  ASSERT_GT(one.kept, 3 * 4096);  // more chunks of points than one thread's worth
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const kelvash::Mesh b = build(scene, 8, &many);
    EXPECT_EQ(many.rays, one.rays);
    EXPECT_EQ(many.steps, one.steps);
    ASSERT_EQ(b.F.rows(), a.F.rows());
    ASSERT_EQ(b.V.rows(), a.V.rows());
    EXPECT_TRUE(b.F == a.F);
    EXPECT_TRUE(b.V == a.V);
  }
}

TEST(Kelvash, LongEdgesSplitKeepTheClosedSurface) {
  // A long thin tetrahedron: every edge ends at most the limit long, each directed edge
  // has its reverse in another face, and the area and the enclosed volume stay.
  std::vector<Eigen::Vector3d> V = {{0, 0, 0}, {10, 0, 0}, {0, 3, 0}, {1, 1, 7}};
  std::vector<std::array<float, 3>> rgb = {{0, 0, 0}, {200, 0, 0}, {0, 100, 0}, {0, 0, 50}};
  std::vector<std::array<uint32_t, 3>> F = {{0, 2, 1}, {0, 1, 3}, {1, 2, 3}, {2, 0, 3}};
  auto area_volume = [&] {
    double a = 0, v = 0;
    for (const auto& f : F) {
      a += 0.5 * (V[f[1]] - V[f[0]]).cross(V[f[2]] - V[f[0]]).norm();
      v += V[f[0]].dot(V[f[1]].cross(V[f[2]])) / 6.0;
    }
    return std::pair<double, double>(a, v);
  };
  const auto [a0, v0] = area_volume();
  ASSERT_GT(v0, 0);
  for (double lim : {100.0, 4.0, 1.0, 0.3}) {
    SCOPED_TRACE(lim);
    const long long added = kelvash::split_long_edges(V, rgb, F, lim);
    EXPECT_GE(added, 0);
    std::map<std::pair<uint32_t, uint32_t>, int> directed;
    for (const auto& f : F)
      for (int k = 0; k < 3; ++k) {
        EXPECT_LE((V[f[k]] - V[f[(k + 1) % 3]]).norm(), lim + 1e-12);
        ++directed[{f[k], f[(k + 1) % 3]}];
      }
    for (const auto& [e, n] : directed) {
      EXPECT_EQ(n, 1);
      EXPECT_EQ(directed.count({e.second, e.first}), 1u);
    }
    const auto [a, v] = area_volume();
    EXPECT_NEAR(a, a0, 1e-9 * a0);
    EXPECT_NEAR(v, v0, 1e-9 * v0);
    for (const auto& c : rgb)
      for (int k = 0; k < 3; ++k) EXPECT_TRUE(c[k] >= 0 && c[k] <= 200);
  }
  EXPECT_GT(F.size(), 1000u);
}
