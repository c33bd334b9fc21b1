// Hole filling beside CGAL's bare hole triangulation on the same hole: a sphere of radius 10
// with N segments round and its top cap cut away (one boundary loop of N edges).
// tosmire::fill_holes (orient, repair, triangulate, refine, fair, colours, normals) against
// PMP::triangulate_hole alone and PMP::triangulate_refine_and_fair_hole alone.
// Usage: tosmire_hole_bench [N ...]; prints seconds and seconds per 1,000 hole edges.
#include <CGAL/Exact_predicates_inexact_constructions_kernel.h>
#include <CGAL/Polygon_mesh_processing/border.h>
#include <CGAL/Polygon_mesh_processing/polygon_soup_to_polygon_mesh.h>
#include <CGAL/Polygon_mesh_processing/triangulate_hole.h>
#include <CGAL/Surface_mesh.h>

#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "platform/tosmire/tosmire.hpp"

using namespace velmora;
using K = CGAL::Exact_predicates_inexact_constructions_kernel;
using SM = CGAL::Surface_mesh<K::Point_3>;
namespace PMP = CGAL::Polygon_mesh_processing;

static double now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

int main(int argc, char** argv) {
  std::vector<int> sizes;
  for (int i = 1; i < argc; ++i) sizes.push_back(std::atoi(argv[i]));
  if (sizes.empty()) sizes = {300, 1000, 2000};
  for (const int n : sizes) {
    // rings of n vertices from just below the cut to the south pole; the top cap (2 rings,
    // with the pole) is left out
    const int nring = n / 2, cut = std::max(1, n / 24);
    std::vector<K::Point_3> P;
    for (int i = cut; i < nring - 1; ++i) {
      const double th = M_PI * (i + 1) / nring;
      for (int j = 0; j < n; ++j) {
        const double ph = 2 * M_PI * j / n;
        P.emplace_back(10 * std::sin(th) * std::cos(ph), 10 * std::sin(th) * std::sin(ph), 10 * std::cos(th));
      }
    }
    const size_t south = P.size();
    P.emplace_back(0, 0, -10);
    const int rings = nring - 1 - cut;
    auto idx = [&](int i, int j) { return (size_t)i * n + (size_t)((j + n) % n); };
    std::vector<std::array<size_t, 3>> T;
    for (int i = 0; i + 1 < rings; ++i)
      for (int j = 0; j < n; ++j) {
        T.push_back({idx(i, j), idx(i + 1, j), idx(i, j + 1)});
        T.push_back({idx(i, j + 1), idx(i + 1, j), idx(i + 1, j + 1)});
      }
    for (int j = 0; j < n; ++j) T.push_back({south, idx(rings - 1, j + 1), idx(rings - 1, j)});

    tosmire::Points V((Eigen::Index)P.size(), 3);
    for (size_t i = 0; i < P.size(); ++i) V.row((Eigen::Index)i) << P[i].x(), P[i].y(), P[i].z();
    tosmire::Faces F((Eigen::Index)T.size(), 3);
    for (size_t f = 0; f < T.size(); ++f) F.row((Eigen::Index)f) << (int64_t)T[f][0], (int64_t)T[f][1], (int64_t)T[f][2];
    tosmire::Colours rgb = tosmire::Colours::Constant(V.rows(), 3, 128.0);
    double t = now();
    const tosmire::Result r = tosmire::fill_holes(V, F, rgb, tosmire::Settings{}, nullptr);
    const double t_fill = now() - t;

    auto bare = [&](bool refine) {
      SM sm;
      PMP::polygon_soup_to_polygon_mesh(P, T, sm);
      SM::Halfedge_index h;
      for (SM::Halfedge_index x : sm.halfedges())
        if (sm.is_border(x)) {
          h = x;
          break;
        }
      std::vector<SM::Face_index> faces;
      std::vector<SM::Vertex_index> verts;
      const double t0 = now();
      if (refine)
        PMP::triangulate_refine_and_fair_hole(sm, h, std::back_inserter(faces), std::back_inserter(verts));
      else
        PMP::triangulate_hole(sm, h, std::back_inserter(faces));
      return std::make_pair(now() - t0, faces.size());
    };
    const auto [t_tri, n_tri] = bare(false);
    const auto [t_fair, n_fair] = bare(true);
    std::printf("hole of %d edges (%zu faces): fill_holes %.3f s (%.3f s per 1,000 edges, %s, %lld new faces); "
                "triangulate_hole %.3f s (%.3f per 1,000, %zu faces); triangulate_refine_and_fair_hole %.3f s "
                "(%.3f per 1,000, %zu faces)\n",
                n, T.size(), t_fill, t_fill / n * 1000, r.filled ? "filled" : "not filled",
                (long long)(r.F.rows() - (Eigen::Index)T.size()), t_tri, t_tri / n * 1000, n_tri, t_fair,
                t_fair / n * 1000, n_fair);
    std::fflush(stdout);
  }
}
