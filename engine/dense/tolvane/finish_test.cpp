// The mesh finishing as the engine driver calls it: the run facts open the result and the
// steps run in order through the services table; the marking colours.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "dense/tolvane/finish.hpp"

namespace velmora::tolvane {
namespace {

// A strip of k faces over k + 2 vertices from `start`.
void strip(ObjectMesh& m, int k, int start) {
  const Eigen::Index r0 = m.F.rows();
  m.F.conservativeResize(r0 + k, 3);
  for (int i = 0; i < k; ++i) m.F.row(r0 + i) << start + i, start + i + 1, start + i + 2;
}

ObjectMesh two_pieces() {
  ObjectMesh m;
  m.F.resize(0, 3);
  strip(m, 200, 0);
  strip(m, 2, 202);
  const Eigen::Index n = 208;  // two vertices that no face uses
  m.V = meshing::Verts::Random(n, 3);
  m.rgb = meshing::Colors::Constant(n, 3, 9);
  m.normals = meshing::Normals::Constant(5, 3, 1.0f);  // not one per vertex: carried along
  return m;
}

TEST(TolvaneFinish, FactsFirstStepsInOrderCopyForTheTexture) {
  std::vector<std::string> calls, lines;
  FinishServices sv = engine_finish_services(texturing::Settings{}, tosmire::Settings{});
  sv.write_ply = [&](const std::string& path, const meshing::Verts& V, const meshing::Faces& F,
                     const meshing::Colors&, const meshing::Normals& nr) {
    calls.push_back("ply " + path + " " + std::to_string(F.rows()) + " " + std::to_string(V.rows()) + " " +
                    std::to_string(nr.rows()));
  };
  sv.simplify = [&](const meshing::Verts& V, const meshing::Faces& F, long long target, const Progress&) {
    calls.push_back("simplify " + std::to_string(F.rows()) + " " + std::to_string(target));
    meshing::Mesh s;
    s.V = V.topRows(3);
    s.F = F.topRows(1);
    return s;
  };
  sv.vertex_colors = [&](const meshing::Verts& V, const Points3&, const meshing::Colors&) {
    calls.push_back("colours");
    return meshing::Colors::Constant(V.rows(), 3, 1);
  };
  sv.texture_mesh = [&](const meshing::Verts&, const meshing::Faces& F, const TextureCall& c) {
    calls.push_back("texture " + std::to_string(F.rows()) + " " + std::to_string(c.hires_scale));
    texturing::TextureResult t;
    t.n_untextured = 1000;
    return t;
  };
  sv.write_obj = [&](const std::string& d, const texturing::TextureResult&) { calls.push_back("obj " + d); };
  sv.viewer_pack = [&](const std::string& d, const texturing::TextureResult&) { calls.push_back("view " + d); };

  FinishRequest q;
  q.mesh = two_pieces();
  q.out = "scan";
  texturing::ViewSet views;
  texturing::MapSet maps;
  Points3 xyz = Points3::Zero(4, 3);
  meshing::Colors rgb = meshing::Colors::Zero(4, 3);
  q.views = &views;
  q.dmaps = &maps;
  q.xyz = &xyz;
  q.rgb = &rgb;
  q.size = 1600;
  q.tex_size = 3200;
  q.info = Fact::object();
  q.info["cloud"] = "scan/dam_may.ply";
  q.info["tris"] = "replaced in place";
  q.t0 = wall_time() - 3.0;
  Host host;
  host.progress = [&](const std::string& s) { lines.push_back(s); };

  const ScanResult r = finish(std::move(q), sv, host);
  EXPECT_EQ(r.info.begin().key(), "cloud");
  EXPECT_EQ(r.ply, "scan/luoi.ply");
  EXPECT_EQ(r.tris, 200);
  EXPECT_EQ(r.texture_dir, std::optional<std::string>("scan/luoi_kc"));
  EXPECT_EQ(r.patched_faces, 0);
  EXPECT_GE(r.seconds, 3.0);
  // Fragments dropped with the unused vertices, the normals of another row count kept;
  // a small mesh is textured itself.
  const std::vector<std::string> want = {"ply scan/luoi.ply 200 202 5", "texture 200 2.000000",
                                         "obj scan/luoi_kc", "view scan/luoi_kc"};
  EXPECT_EQ(calls, want);
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0], "  Bỏ 1 mảnh lưới rời nhỏ (2 tam giác, 1.0%)");
  EXPECT_EQ(lines[1], "Lưới: 200 tam giác -> scan/luoi.ply");
  EXPECT_EQ(lines[2], "Dán kết cấu ảnh lên lưới…");
  EXPECT_EQ(lines[3], "Kết cấu: 0 trang atlas, 1,000 mặt chưa có ảnh -> scan/luoi_kc");
  EXPECT_EQ(lines[4].rfind("Xong sau ", 0), 0u);
}

TEST(TolvaneFinish, MarkingColoursTruncate) {
  meshing::Colors c(4, 3);
  c << 0, 0, 0, 255, 255, 255, 100, 200, 50, 7, 7, 7;
  meshing::Faces F(2, 3);
  F << 0, 1, 2, 1, 2, 3;
  const meshing::Colors m = marked_colours(c, F, {1, 0});
  meshing::Colors want(4, 3);
  want << 127, 0, 100, 255, 127, 227, 177, 100, 125, 7, 7, 7;
  EXPECT_EQ(m, want);
}

// The unit cube with every side an n x n grid of squares cut in two, outward.
meshing::Mesh grid_cube(int n) {
  meshing::Mesh m;
  std::vector<Eigen::RowVector3d> V;
  std::vector<std::array<int32_t, 3>> F;
  std::map<std::array<long, 3>, int32_t> at;  // grid point -> vertex
  auto vertex = [&](const Eigen::Vector3d& p) {
    const std::array<long, 3> k = {std::lround(p.x() * n), std::lround(p.y() * n), std::lround(p.z() * n)};
    auto [it, fresh] = at.emplace(k, (int32_t)V.size());
    if (fresh) V.push_back(p.transpose());
    return it->second;
  };
  for (int axis = 0; axis < 3; ++axis)
    for (int side = 0; side < 2; ++side) {
      Eigen::Vector3d o = Eigen::Vector3d::Zero(), u = Eigen::Vector3d::Zero(), w = Eigen::Vector3d::Zero();
      o[axis] = side;
      u[(axis + 1) % 3] = 1.0 / n;
      w[(axis + 2) % 3] = 1.0 / n;
      if (side == 0) std::swap(u, w);  // the normal points away from the cube
      for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j) {
          const int32_t a = vertex(o + i * u + j * w), b = vertex(o + (i + 1) * u + j * w),
                        c = vertex(o + (i + 1) * u + (j + 1) * w), d = vertex(o + i * u + (j + 1) * w);
          F.push_back({a, b, c});
          F.push_back({a, c, d});
        }
    }
  m.V.resize((Eigen::Index)V.size(), 3);
  for (size_t i = 0; i < V.size(); ++i) m.V.row((Eigen::Index)i) = V[i];
  m.F.resize((Eigen::Index)F.size(), 3);
  for (size_t f = 0; f < F.size(); ++f) m.F.row((Eigen::Index)f) << F[f][0], F[f][1], F[f][2];
  return m;
}

TEST(TolvaneFinish, TextureCopyKeepsItsEdgesShort) {
  // Flat sides simplify to faces across the whole cube unless the copy for the texture is
  // bounded; with edges as even as these the bound is 8 median edges (half a side) and the
  // copy still reaches its target.
  const meshing::Mesh m = grid_cube(16);
  const long long target = m.F.rows() / 10;
  const meshing::Mesh loose = meshing::simplify(m.V, m.F, target);
  EXPECT_GT(meshing::longest_edge(loose.V, loose.F), 1.0);
  const FinishServices sv = engine_finish_services(texturing::Settings{}, tosmire::Settings{});
  const meshing::Mesh s = sv.simplify(m.V, m.F, target, Progress{});
  EXPECT_NEAR((double)s.F.rows(), (double)target, 0.01 * (double)target);
  EXPECT_LE(meshing::longest_edge(s.V, s.F), 0.5 + 1e-12);
}

}  // namespace
}  // namespace velmora::tolvane
