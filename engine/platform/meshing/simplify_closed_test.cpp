// Simplification of closed meshes under an edge bound: a dome on a flat floor that is one
// fan split into many faces (as the closed mesher closes what no map saw) stays closed,
// reaches its target, and gets no edge longer than the bound, where the unbounded
// collapse merges the floor back into faces as wide as the dome.
#include <gtest/gtest.h>

#include <Eigen/Geometry>

#include <array>
#include <cmath>
#include <map>
#include <vector>

#include "base/errors.hpp"
#include "platform/kelvash/kelvash.hpp"
#include "platform/meshing/mesh.hpp"

using namespace velmora;

namespace {

// Upper half of the unit sphere in `rings` x `segs` quads (a single vertex at the pole),
// outward; the rim closed by a fan about the centre of the floor, its edges split to at
// most `max_len`.
meshing::Mesh dome_on_split_floor(int rings, int segs, double max_len) {
  std::vector<Eigen::Vector3d> V;
  std::vector<std::array<uint32_t, 3>> F;
  auto at = [&](int r, int s) { return (uint32_t)(r * segs + s % segs); };
  for (int r = 0; r < rings; ++r) {  // ring 0 is the rim, z = 0
    const double el = M_PI / 2 * r / rings;
    for (int s = 0; s < segs; ++s) {
      const double az = 2 * M_PI * s / segs;
      V.emplace_back(std::cos(el) * std::cos(az), std::cos(el) * std::sin(az), std::sin(el));
    }
  }
  const uint32_t pole = (uint32_t)V.size();
  V.emplace_back(0, 0, 1);
  const uint32_t centre = (uint32_t)V.size();
  V.emplace_back(0, 0, 0);
  for (int r = 0; r + 1 < rings; ++r)
    for (int s = 0; s < segs; ++s) {
      F.push_back({at(r, s), at(r, s + 1), at(r + 1, s + 1)});
      F.push_back({at(r, s), at(r + 1, s + 1), at(r + 1, s)});
    }
  for (int s = 0; s < segs; ++s) {
    F.push_back({at(rings - 1, s), at(rings - 1, s + 1), pole});
    F.push_back({centre, at(0, s + 1), at(0, s)});
  }
  std::vector<std::array<float, 3>> rgb(V.size(), {0, 0, 0});
  kelvash::split_long_edges(V, rgb, F, max_len);
  meshing::Mesh m;
  m.V.resize((Eigen::Index)V.size(), 3);
  for (size_t i = 0; i < V.size(); ++i) m.V.row((Eigen::Index)i) = V[i].transpose();
  m.F.resize((Eigen::Index)F.size(), 3);
  for (size_t f = 0; f < F.size(); ++f)
    for (int k = 0; k < 3; ++k) m.F((Eigen::Index)f, k) = (int32_t)F[f][k];
  return m;
}

// Every directed edge once with its reverse in another face, and Euler characteristic 2.
void expect_closed_sphere(const meshing::Mesh& m) {
  std::map<std::pair<int32_t, int32_t>, int> directed;
  for (Eigen::Index f = 0; f < m.F.rows(); ++f)
    for (int k = 0; k < 3; ++k) ++directed[{m.F(f, k), m.F(f, (k + 1) % 3)}];
  for (const auto& [e, n] : directed) {
    EXPECT_EQ(n, 1);
    EXPECT_EQ(directed.count({e.second, e.first}), 1u);
  }
  EXPECT_EQ(m.V.rows() - (Eigen::Index)directed.size() / 2 + m.F.rows(), 2);
}

}  // namespace

TEST(SimplifyClosed, EdgeBoundKeepsTheSplitFloorClosed) {
  const meshing::Mesh m = dome_on_split_floor(32, 96, 0.25);
  const double longest = meshing::longest_edge(m.V, m.F);
  ASSERT_LE(longest, 0.25);
  ASSERT_GT(longest, 0.2);
  expect_closed_sphere(m);
  // keep: share of the faces asked for; reached: whether the bound leaves enough collapses
  struct Case {
    double keep;
    bool reached;
  };
  for (const Case c : {Case{0.4, true}, Case{0.15, true}, Case{0.05, false}}) {
    SCOPED_TRACE(c.keep);
    const long long target = (long long)std::llround(c.keep * (double)m.F.rows());
    if (c.keep == 0.4) {
      // unbounded, the flat floor merges into faces as wide as the dome
      const meshing::Mesh loose = meshing::simplify(m.V, m.F, target);
      EXPECT_GT(meshing::longest_edge(loose.V, loose.F), 4 * longest);
    }
    const meshing::Mesh bound = meshing::simplify(m.V, m.F, target, longest);
    EXPECT_LE(meshing::longest_edge(bound.V, bound.F), longest * (1 + 1e-12));
    if (c.reached)
      EXPECT_NEAR((double)bound.F.rows(), (double)target, 0.01 * (double)target);
    else
      EXPECT_GT(bound.F.rows(), target);
    expect_closed_sphere(bound);
    // the floor stays flat and the dome on the unit sphere
    for (Eigen::Index i = 0; i < bound.V.rows(); ++i) {
      const Eigen::RowVector3d p = bound.V.row(i);
      EXPECT_GT(p.z(), -0.02);
      EXPECT_LT(p.norm(), 1.02);
    }
  }
}

// Edge lengths come three a triangle in corner order; a face naming a missing vertex is
// refused before any length is read.
TEST(SimplifyClosed, EdgeLengthsInCornerOrder) {
  meshing::Verts V(4, 3);
  V << 0, 0, 0, 3, 0, 0, 3, 4, 0, 0, 4, 0;
  meshing::Faces F(2, 3);
  F << 0, 1, 2, 0, 2, 3;
  EXPECT_EQ(meshing::edge_lengths(V, F), (std::vector<double>{3, 4, 5, 5, 3, 4}));
  EXPECT_EQ(meshing::longest_edge(V, F), 5.0);
  EXPECT_EQ(meshing::longest_edge(V, meshing::Faces(0, 3)), 0.0);
  F(1, 2) = 4;
  EXPECT_THROW(meshing::edge_lengths(V, F), ValueError);
}
