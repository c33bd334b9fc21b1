// Edge collapse of closed meshes on CGAL's halfedge structure. Each collapse is checked
// against the link condition, so a closed 2-manifold stays one: the index-buffer
// simplifier of open meshes may pinch two faces' worth of fan into one edge, opening the
// surface, and on near-flat double sheets it drops whole regions.
#include "platform/meshing/simplify_closed.hpp"

#include <CGAL/Exact_predicates_inexact_constructions_kernel.h>
#include <CGAL/Polygon_mesh_processing/polygon_soup_to_polygon_mesh.h>
#include <CGAL/Surface_mesh.h>
#include <CGAL/Surface_mesh_simplification/Policies/Edge_collapse/Bounded_normal_change_placement.h>
#include <CGAL/Surface_mesh_simplification/Policies/Edge_collapse/Count_stop_predicate.h>
#include <CGAL/Surface_mesh_simplification/Policies/Edge_collapse/GarlandHeckbert_plane_policies.h>
#include <CGAL/Surface_mesh_simplification/edge_collapse.h>

#include <array>
#include <vector>

namespace velmora::meshing {

namespace {
using K = CGAL::Exact_predicates_inexact_constructions_kernel;
using SM = CGAL::Surface_mesh<K::Point_3>;
namespace SMS = CGAL::Surface_mesh_simplification;
namespace PMP = CGAL::Polygon_mesh_processing;

// The placement of `Base`, refused when the new vertex lies farther than `max_len` from a
// vertex of the collapse's link (its one-ring once the edge is gone). An edge refused is
// looked at again when a collapse next to it moves its link.
template <class Base>
class Bounded_edge_placement {
 public:
  Bounded_edge_placement(const Base& base, double max_len) : base_(base), max2_(max_len * max_len) {}

  template <typename Profile>
  boost::optional<typename Profile::Point> operator()(const Profile& profile) const {
    boost::optional<typename Profile::Point> op = base_(profile);
    if (!op || !(max2_ > 0)) return op;
    const auto& vpm = profile.vertex_point_map();
    for (const auto& v : profile.link())
      if (CGAL::squared_distance(*op, get(vpm, v)) > max2_) return boost::none;
    return op;
  }

 private:
  Base base_;
  double max2_;
};
}  // namespace

bool simplify_closed(const VertsRef& V, const FacesRef& F, long long target, Mesh& out,
                     double max_edge) {
  std::vector<K::Point_3> P;
  P.reserve((size_t)V.rows());
  for (Eigen::Index i = 0; i < V.rows(); ++i) P.emplace_back(V(i, 0), V(i, 1), V(i, 2));
  std::vector<std::array<std::size_t, 3>> T((size_t)F.rows());
  for (Eigen::Index f = 0; f < F.rows(); ++f)
    T[(size_t)f] = {(std::size_t)F(f, 0), (std::size_t)F(f, 1), (std::size_t)F(f, 2)};
  // a vertex whose faces form more than one fan has no halfedge structure
  if (!PMP::is_polygon_soup_a_polygon_mesh(T)) return false;
  SM sm;
  PMP::polygon_soup_to_polygon_mesh(P, T, sm);
  std::vector<K::Point_3>().swap(P);
  std::vector<std::array<std::size_t, 3>>().swap(T);
  if (!CGAL::is_closed(sm) || !CGAL::is_triangle_mesh(sm)) return false;

  // a closed triangle mesh has three edges to two faces
  const std::size_t edges = (std::size_t)std::max<long long>(0, target) * 3 / 2;
  SMS::Count_stop_predicate<SM> stop(edges);
  using GH = SMS::GarlandHeckbert_plane_policies<SM, K>;
  GH gh(sm);
  using Normal_bound = SMS::Bounded_normal_change_placement<GH::Get_placement>;
  Bounded_edge_placement<Normal_bound> placement(Normal_bound(gh.get_placement()), max_edge);
  SMS::edge_collapse(sm, stop, CGAL::parameters::get_cost(gh.get_cost()).get_placement(placement));
  sm.collect_garbage();

  out.V.resize((Eigen::Index)sm.number_of_vertices(), 3);
  for (SM::Vertex_index v : sm.vertices()) {
    const K::Point_3& p = sm.point(v);
    out.V.row((Eigen::Index)(std::size_t)v) << p.x(), p.y(), p.z();
  }
  out.F.resize((Eigen::Index)sm.number_of_faces(), 3);
  Eigen::Index k = 0;
  for (SM::Face_index f : sm.faces()) {
    int j = 0;
    for (SM::Vertex_index v : CGAL::vertices_around_face(sm.halfedge(f), sm))
      out.F(k, j++) = (std::int32_t)(std::size_t)v;
    ++k;
  }
  return true;
}

}  // namespace velmora::meshing
