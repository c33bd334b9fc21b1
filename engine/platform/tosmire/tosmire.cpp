// Hole filling on CGAL's polygon mesh processing. CGAL lives in this one translation unit.
#include "platform/tosmire/tosmire.hpp"

#include <CGAL/Exact_predicates_inexact_constructions_kernel.h>
#include <CGAL/Polygon_mesh_processing/border.h>
#include <CGAL/Polygon_mesh_processing/orient_polygon_soup.h>
#include <CGAL/Polygon_mesh_processing/polygon_soup_to_polygon_mesh.h>
#include <CGAL/Polygon_mesh_processing/repair.h>
#include <CGAL/Polygon_mesh_processing/triangulate_hole.h>
#include <CGAL/Surface_mesh.h>

#include <Eigen/Dense>

#include <array>
#include <cmath>
#include <map>
#include <string>

#include "base/errors.hpp"

namespace velmora::tosmire {
namespace {

namespace PMP = CGAL::Polygon_mesh_processing;
using K = CGAL::Exact_predicates_inexact_constructions_kernel;
using Point = K::Point_3;
using SM = CGAL::Surface_mesh<Point>;
using VI = SM::Vertex_index;
using FI = SM::Face_index;
using HI = SM::Halfedge_index;

// A comma goes in wherever a multiple of three digits remains: in 12345 that is at i = 2, with
// three digits left, giving "12,345". The test on i keeps a comma off the front of 123.
std::string grouped(long long n) {
  std::string s = std::to_string(n), out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (i && (s.size() - i) % 3 == 0) out += ',';
    out += s[i];
  }
  return out;
}

}  // namespace

void Settings::Check() const {
  if (MAX_HOLE_EDGES < 3) throw ValueError("MAX_HOLE_EDGES must be at least 3");
  if (FAIRING_CONTINUITY < 0 || FAIRING_CONTINUITY > 2)
    throw ValueError("FAIRING_CONTINUITY must be 0, 1 or 2");
  // Written as a negation so that NaN, for which every comparison is false, is refused too.
  if (!(DENSITY > 0)) throw ValueError("DENSITY must be positive");
}

// Bad input throws, whereas a mesh that CGAL cannot make manifold or fill comes back as a Result
// with `filled` false and no geometry, so callers must test that flag before reading V or F. The
// vertex and face counts taken just before filling separate old from new: filling appends, so
// everything numbered from those counts on belongs to a patch.
Result fill_holes(const Points& V, const Faces& F, const Colours& rgb, const Settings& s,
                  const Progress& progress) {
  s.Check();
  Result res;
  const Eigen::Index n = V.rows();
  if (rgb.rows() != n)
    throw ValueError("rgb has " + std::to_string(rgb.rows()) + " rows for " + std::to_string(n) +
                     " vertices");
  for (Eigen::Index i = 0; i < n; ++i)
    if (!V.row(i).allFinite()) throw ValueError("vertex " + std::to_string(i) + " is not finite");
  // The indices are cast to size_t and used to address points below, so a negative or too large
  // one has to be stopped here.
  for (Eigen::Index f = 0; f < F.rows(); ++f)
    for (int k = 0; k < 3; ++k)
      if (F(f, k) < 0 || F(f, k) >= n)
        throw ValueError("face " + std::to_string(f) + " refers to vertex " + std::to_string(F(f, k)) +
                         ", the mesh has " + std::to_string(n));
  if (n == 0 || F.rows() == 0) return res;

  // ---- the soup, oriented; a vertex duplicated to make it manifold keeps its source
  std::vector<Point> pts;
  pts.reserve((size_t)n);
  for (Eigen::Index i = 0; i < n; ++i) pts.emplace_back(V(i, 0), V(i, 1), V(i, 2));
  std::vector<std::array<size_t, 3>> polys;
  polys.reserve((size_t)F.rows());
  for (Eigen::Index f = 0; f < F.rows(); ++f) {
    const size_t a = (size_t)F(f, 0), b = (size_t)F(f, 1), c = (size_t)F(f, 2);
    // Skipping a face moves the later ones up, so face numbers in the result match those of F only
    // when no face was dropped.
    if (a == b || b == c || a == c) continue;  // not a triangle
    polys.push_back({a, b, c});
  }
  if (polys.empty()) return res;
  SM mesh;
  try {
    // Orienting may reverse faces and duplicate points to separate non-manifold places. The colour
    // lookup below relies on such copies following the n input points.
    PMP::orient_polygon_soup(pts, polys);
    // The conversion to a halfedge mesh requires a soup that passes this test, so it comes first.
    if (!PMP::is_polygon_soup_a_polygon_mesh(polys)) {
      report(progress, "  the mesh cannot be made manifold: no hole filled");
      return res;
    }
    PMP::polygon_soup_to_polygon_mesh(pts, polys, mesh);
    std::vector<std::vector<VI>> dup;
    // A vertex where separate fans of faces touch is split, one copy per fan, because walking the
    // halfedges round a vertex reaches a single fan.
    PMP::duplicate_non_manifold_vertices(mesh, CGAL::parameters::output_iterator(std::back_inserter(dup)));
  } catch (const CGAL::Failure_exception&) {
    report(progress, "  the mesh cannot be made manifold: no hole filled");
    return res;
  }
  // colour source of each vertex: an original vertex, or the one it duplicates
  std::map<std::array<double, 3>, Eigen::Index> first;
  // try_emplace keeps the lowest index at a position, so where input vertices coincide a duplicate
  // takes the colour of the first of them.
  for (Eigen::Index i = 0; i < n; ++i) first.try_emplace({V(i, 0), V(i, 1), V(i, 2)}, i);
  // Taken after the duplication and before any hole is filled, so copies made for manifoldness
  // count as old vertices with a known colour.
  const size_t nv0 = mesh.number_of_vertices(), nf0 = mesh.number_of_faces();
  Colours col(Eigen::Index(nv0), 3);
  for (VI v : mesh.vertices()) {
    const size_t i = (size_t)v;
    if ((Eigen::Index)i < n) {
      col.row((Eigen::Index)i) = rgb.row((Eigen::Index)i);
    } else {
      // A copy has exactly the coordinates of its source, so an exact comparison of doubles finds
      // it.
      const Point& p = mesh.point(v);
      auto it = first.find({p.x(), p.y(), p.z()});
      col.row((Eigen::Index)i) = it == first.end() ? rgb.row(0) : rgb.row(it->second);
    }
  }

  // ---- every boundary loop up to the size
  std::vector<HI> loops;
  // One border halfedge stands for each loop. They are gathered before the filling starts, since
  // the filling changes the borders.
  PMP::extract_boundary_cycles(mesh, std::back_inserter(loops));
  for (HI h : loops) {
    size_t len = 0;
    // The "face" of a border halfedge is the hole itself, so this walk counts the edges of the
    // loop.
    for (HI x : CGAL::halfedges_around_face(h, mesh)) {
      (void)x;
      ++len;
    }
    if ((long long)len > s.MAX_HOLE_EDGES) {
      ++res.skipped;
      report(progress, "  hole of " + grouped((long long)len) + " edges left open (more than " +
                           grouped(s.MAX_HOLE_EDGES) + ")");
      continue;
    }
    std::vector<FI> nf;
    std::vector<VI> nv;
    try {
      PMP::triangulate_refine_and_fair_hole(
          mesh, h, std::back_inserter(nf), std::back_inserter(nv),
          CGAL::parameters::fairing_continuity((unsigned)s.FAIRING_CONTINUITY)
              .density_control_factor(s.DENSITY));
    } catch (const CGAL::Failure_exception&) {
      // Faces reported before the failure are discarded, so that the tests below see this attempt
      // as having produced nothing.
      nf.clear();
    }
    // Second attempt for a hole that is still open: a plain triangulation of the loop, without
    // refined vertices or fairing. The border test prevents filling a loop that the first attempt
    // already closed.
    if (nf.empty() && CGAL::is_border(h, mesh)) {
      try {
        PMP::triangulate_hole(mesh, h, std::back_inserter(nf));
      } catch (const CGAL::Failure_exception&) {
      }
    }
    if (nf.empty()) {
      ++res.skipped;
      report(progress, "  hole of " + grouped((long long)len) + " edges left open (no triangulation)");
      continue;
    }
    ++res.holes;
  }
  if (res.holes == 0) return res;

  // ---- new vertices: colours harmonic from the rim (Gauss-Seidel on the umbrella)
  const size_t nv = mesh.number_of_vertices(), nf = mesh.number_of_faces();
  // The old rows are kept, but the added ones are uninitialised until the loop below zeroes them.
  col.conservativeResize((Eigen::Index)nv, 3);
  if (nv > nv0) {
    for (size_t i = nv0; i < nv; ++i) col.row((Eigen::Index)i) = col.row(0) * 0.0;
    // start from the mean of each new vertex's known neighbours where it has some
    std::vector<uint8_t> known(nv, 0);
    for (size_t i = 0; i < nv0; ++i) known[i] = 1;
    // Colours spread inwards from the rim, each vertex taking the mean of the neighbours coloured
    // so far. This gives the relaxation a near start. A sweep that reaches no further vertex ends
    // the loop, and nv sweeps bound it.
    for (int sweep = 0; sweep < (int)nv; ++sweep) {
      bool any = false;
      for (size_t i = nv0; i < nv; ++i) {
        if (known[i]) continue;
        Eigen::RowVector3d sum = Eigen::RowVector3d::Zero();
        int k = 0;
        for (VI w : CGAL::vertices_around_target(mesh.halfedge(VI((SM::size_type)i)), mesh))
          if (known[(size_t)w]) sum += col.row((Eigen::Index)(size_t)w), ++k;
        if (k) col.row((Eigen::Index)i) = sum / k, known[i] = 2, any = true;
      }
      for (size_t i = nv0; i < nv; ++i)
        if (known[i] == 2) known[i] = 1;
      if (!any) break;
    }
    // Each new vertex moves to the mean of its neighbours while old vertices stay fixed. With two
    // new vertices in a row between rim values 0 and 90, the start is 0 and 45, the first pass
    // gives 22.5 and 56.25, and the values settle towards 30 and 60. It stops when no channel
    // moves by 1e-3, or after 2000 passes.
    for (int it = 0; it < 2000; ++it) {
      double change = 0;
      for (size_t i = nv0; i < nv; ++i) {
        Eigen::RowVector3d sum = Eigen::RowVector3d::Zero();
        int k = 0;
        for (VI w : CGAL::vertices_around_target(mesh.halfedge(VI((SM::size_type)i)), mesh))
          sum += col.row((Eigen::Index)(size_t)w), ++k;
        if (!k) continue;
        const Eigen::RowVector3d c = sum / k;
        change = std::max(change, (c - col.row((Eigen::Index)i)).cwiseAbs().maxCoeff());
        col.row((Eigen::Index)i) = c;
      }
      if (change < 1e-3) break;
    }
  }

  // ---- the result: old faces first, in their order; normals by area
  res.filled = true;
  res.V.resize((Eigen::Index)nv, 3);
  for (VI v : mesh.vertices()) {
    const Point& p = mesh.point(v);
    res.V.row((Eigen::Index)(size_t)v) << p.x(), p.y(), p.z();
  }
  res.rgb = col;
  res.F.resize((Eigen::Index)nf, 3);
  res.patched.assign(nf, 0);
  Eigen::Matrix<double, Eigen::Dynamic, 3, Eigen::RowMajor> N = Eigen::MatrixXd::Zero((Eigen::Index)nv, 3);
  for (FI f : mesh.faces()) {
    const size_t fi = (size_t)f;
    int k = 0;
    std::array<size_t, 3> t{};
    for (VI v : CGAL::vertices_around_face(mesh.halfedge(f), mesh)) t[(size_t)k++] = (size_t)v;
    res.F.row((Eigen::Index)fi) << (int32_t)t[0], (int32_t)t[1], (int32_t)t[2];
    // Patch faces were appended after the nf0 old ones, so the index alone tells them apart.
    res.patched[fi] = fi >= nf0;
    const Eigen::Vector3d a = res.V.row((Eigen::Index)t[0]), b = res.V.row((Eigen::Index)t[1]),
                          c = res.V.row((Eigen::Index)t[2]);
    // Left unnormalised on purpose: its length is twice the triangle's area, so large faces weigh
    // more in the vertex sum. Legs of 2 and 1 at a right angle give length 2.
    const Eigen::RowVector3d nn = (b - a).cross(c - a).transpose();
    for (size_t u : t) N.row((Eigen::Index)u) += nn;
  }
  res.normals.setZero((Eigen::Index)nv, 3);
  for (size_t i = 0; i < nv; ++i) {
    const double l = N.row((Eigen::Index)i).norm();
    // A vertex without faces, or whose face normals cancel, keeps the zero normal instead of being
    // divided by zero.
    if (l > 0) res.normals.row((Eigen::Index)i) = (N.row((Eigen::Index)i) / l).cast<float>();
  }
  long long added = 0;
  for (uint8_t p : res.patched) added += p;
  report(progress, "  " + std::to_string(res.holes) + " holes filled with " + grouped(added) + " faces");
  return res;
}

}  // namespace velmora::tosmire
