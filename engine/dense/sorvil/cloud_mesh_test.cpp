// The cloud's mesh and texture stages around stand-in steps: their order, what each step
// gets, the statistics and the progress lines.
#include "dense/sorvil/cloud_mesh.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>

#include "dense/sorvil/depth_run.hpp"

namespace velmora::sorvil {
namespace {

// One 4 x 4 view with id 3: depth 10 throughout, the mask keeping columns 0 and 1, and a
// resolution of 0.5. No fill or LiDAR grids are set, so mesh_grids gives a single grid with 10 in
// the two left columns and 0 in the two right ones.
CloudResult small_cloud() {
  CloudResult c;
  View v;
  v.set_camera(4, 4, 2, 2, 1.5, 1.5, Eigen::Matrix3d::Identity(), Eigen::Vector3d::Zero());
  v.i = 3;
  c.depth.views.emplace_back(3, v);
  DepthMapsEntry e;
  e.depth = cv::Mat(4, 4, CV_32F, cv::Scalar(10.0f));
  e.cost = to_half(cv::Mat(4, 4, CV_32F, cv::Scalar(0.1f)));
  c.depth.maps.emplace_back(3, e);
  cv::Mat mask = cv::Mat::zeros(4, 4, CV_8U);
  mask(cv::Rect(0, 0, 2, 4)) = 1;
  c.depth.masks.emplace_back(3, mask);
  c.depth.res_m = 0.5;
  c.xyz = {0, 0, 0, 1, 0, 0, 0, 1, 0};
  c.rgb = {1, 2, 3, 4, 5, 6, 7, 8, 9};
  c.t0 = wall_seconds();
  return c;
}

struct Fake {
  std::vector<std::string> calls;
  MeshServices sv;
  Grids occ;  // what the texturer got
  double max_px = 0, hires_scale = 0;
  Fake() {
    sv.water_dsm = [this](const MeshDsm& d, const WaterGrid&) { calls.push_back("water"); return d; };
    sv.mesh_25d = [this](const MeshDsm&, const std::vector<std::pair<int, View>>& views, const Host&) {
      EXPECT_EQ(views.size(), 1u);
      calls.push_back("25d");
      MeshChoice m;
      m.mesh.V = meshing::Verts::Zero(3, 3);
      m.mesh.F = meshing::Faces(1, 3);
      m.mesh.F << 0, 1, 2;
      m.mesh.seconds = 0.5;
      m.smooth = true;  // the stage reports a 2.5D mesh as unsmoothed whatever it says
      return m;
    };
    sv.mesh_3d = [this](const Mesh3dCall& c) {
      // The label spells out what the call carried: "3d dsm smooth" shows that both the DSM
      // pointer and the smoothing flag arrived.
      calls.push_back("3d" + std::string(c.dsm ? " dsm" : "") + (c.smooth ? " smooth" : ""));
      MeshChoice m;
      m.mesh.V = meshing::Verts::Zero(4, 3);
      m.mesh.V(3, 2) = -0.0;
      m.mesh.F = meshing::Faces(2, 3);
      m.mesh.F << 0, 1, 2, 0, 2, 3;
      m.mesh.rgb = meshing::Colors::Constant(4, 3, 9);
      m.mesh.seconds = 0.25;
      // Smoothing is refused with a reason although the request asks for it, so the statistics
      // must carry the mesher's answer and not the request's flag.
      m.smooth = false;
      m.skipped = "why";
      return m;
    };
    sv.write_ply = [this](const std::string& path, const meshing::Verts& world, const CloudMesh&) {
      calls.push_back("ply " + path);
      EXPECT_EQ(world(0, 0), 100.0);
      EXPECT_EQ(world(0, 1), 200.0);
      if (world.rows() == 4) EXPECT_FALSE(std::signbit(world(3, 2)));  // -0 + 0 is +0, as numpy adds
      return 1234LL;
    };
    sv.boundary_length = [this](const CloudMesh&) { calls.push_back("boundary"); return Fact(2.5); };
    sv.simplify = [this](const CloudMesh& m, long long n) {
      calls.push_back("simplify " + std::to_string(n));
      // Keeps the first n faces and all vertices. Of two faces, n = 1 leaves one and n = 10 leaves
      // both, hence "texture 1" and "texture 2" in the expected calls; "colours" is expected just
      // where a face was dropped.
      meshing::Mesh out{m.V, m.F.topRows(std::min<long long>(n, m.F.rows()))};
      return out;
    };
    sv.vertex_colors = [this](const meshing::Verts& V, const CloudResult&) {
      calls.push_back("colours");
      return meshing::Colors::Constant(V.rows(), 3, 1);
    };
    sv.hires = [this](double res) {
      calls.push_back("hires " + std::to_string(res));
      return texturing::Hires([](long long) { return cv::Mat(); });
    };
    sv.occluder_depth = [this](const CloudDepth& D) {
      calls.push_back("occluders");
      Grids g;
      for (const auto& [r, e] : D.maps) g.emplace_back(r, cv::Mat(e.depth.size(), CV_32F, cv::Scalar(7.0f)));
      g.emplace_back(99, cv::Mat(1, 1, CV_32F, cv::Scalar(1.0f)));  // no meshing map: left out
      return g;
    };
    sv.atlas_max_px = [this] { calls.push_back("atlas"); return 5e6; };
    sv.texture_mesh = [this](const TextureCall& c) {
      calls.push_back("texture " + std::to_string(c.F->rows()));
      // The call holds pointers, so the grids are copied out during it. The cv::Mat headers share
      // their pixels by reference count, which keeps them readable after the stage returns.
      occ = *c.occluders;
      max_px = c.max_atlas_px;
      hires_scale = c.hires_scale;
      EXPECT_EQ(c.hires != nullptr, hires_scale != 1.0);
      texturing::TextureResult t;
      t.pages.resize(2);
      t.n_untextured = 5;
      t.scale = c.hires_scale;
      return t;
    };
    sv.write_obj = [this](const std::string& d, const texturing::TextureResult&, const Eigen::Vector3d& o) {
      calls.push_back("obj " + d);
      EXPECT_EQ(o, Eigen::Vector3d(100, 200, 0));
      // Three bytes here and five from viewer_pack make the 8 of texture_bytes. The temporary
      // stream closes at the end of the statement, so the size is final before the folder is
      // measured.
      std::ofstream(d + "/a.obj") << "abc";
    };
    sv.viewer_pack = [this](const std::string& d, const texturing::TextureResult&) {
      calls.push_back("view " + d);
      std::ofstream(d + "/b.bin") << "defgh";
    };
  }
};

CloudRequest cloud_request() {
  CloudRequest r;
  r.origin_e = 100;
  r.origin_n = 200;
  return r;
}

TEST(SorvilCloudMesh, MeshAndTextureStagesInOrder) {
  const std::string dir = (std::filesystem::temp_directory_path() / "sorvil_cloud_mesh_test").string();
  // Leftover files would change texture_bytes. Clearing first also covers a run that stopped at
  // the ASSERT below and skipped the final removal.
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  CloudResult c = small_cloud();
  Fake f;
  MeshRequest q;
  q.mesh = true;
  q.mesh_path = "m.ply";
  q.dev = true;
  q.texture_dir = dir;
  q.texture_tris = 1;
  q.cam_z = {30, 10, 20};  // ground resolutions 0.3, 0.1, 0.2: the median 0.2 < 0.9 x 0.5
  q.f = {100, 100, 100};
  std::vector<std::string> lines;
  Host host;
  host.progress = [&](const std::string& s) { lines.push_back(s); };
  const Settings s;
  mesh_stages(c, cloud_request(), q, f.sv, s, host);
  EXPECT_EQ(f.calls, (std::vector<std::string>{"3d smooth", "ply m.ply", "boundary", "simplify 1", "colours",
                                               "hires 0.200000", "occluders", "atlas", "texture 1",
                                               "obj " + dir, "view " + dir}));
  EXPECT_EQ(lines, (std::vector<std::string>{"Dựng lưới 3D từ bản đồ độ sâu…", "Dán kết cấu ảnh lên lưới 3D…",
                                             "  Giảm lưới còn 1 tam giác để dán kết cấu",
                                             "  Kết cấu: 20.0 cm/điểm ảnh (từ ảnh gốc)"}));
  std::vector<std::string> keys;
  for (const auto& [k, v] : c.info.items()) keys.push_back(k);
  // The list is not alphabetical: it pins the order in which the stages append their statistics as
  // well as which ones exist.
  EXPECT_EQ(keys, (std::vector<std::string>{"mesh_smooth", "mesh_smooth_skipped", "mesh_mode", "mesh_tris",
                                            "mesh_verts", "mesh_bytes", "mesh_voxel", "mesh_seconds", "seconds",
                                            "mesh_boundary_m", "texture_dir", "texture_pages",
                                            "texture_untextured", "texture_bytes", "texture_res"}));
  EXPECT_EQ(c.info["mesh_smooth"], false);
  EXPECT_EQ(c.info["mesh_smooth_skipped"], "why");
  EXPECT_EQ(c.info["mesh_tris"], 2);
  EXPECT_EQ(c.info["mesh_bytes"], 1234);
  EXPECT_EQ(c.info["texture_pages"], 2);
  EXPECT_EQ(c.info["texture_untextured"], 5);
  EXPECT_EQ(c.info["texture_bytes"], 8);
  EXPECT_DOUBLE_EQ(c.info["texture_res"].get<double>(), 0.2);
  // Depth resolution over texture resolution: 0.5 / 0.2 = 2.5.
  EXPECT_DOUBLE_EQ(f.hires_scale, 2.5);
  EXPECT_EQ(f.max_px, 5e6);
  // The occluders: the meshing depth where it is kept, the occluder depth elsewhere.
  ASSERT_EQ(f.occ.size(), 1u);
  // Column 0 is inside the mask, so the meshing depth 10 wins; column 3 is outside, where the
  // meshing grid holds 0, and the occluder's 7 is used.
  EXPECT_EQ(f.occ[0].second.at<float>(0, 0), 10.0f);
  EXPECT_EQ(f.occ[0].second.at<float>(0, 3), 7.0f);
  std::filesystem::remove_all(dir);
}

TEST(SorvilCloudMesh, RequestsChooseTheSteps) {
  struct Case {
    const char* name;
    bool mesh, mode25, dsm, water, fill, texture;
    std::optional<double> res, max_px;
    std::vector<std::string> calls;
  };
  // The texture rows expect no "hires": 0.0 asks for the depth resolution and 0.6 is coarser than
  // its 0.5. They expect no "atlas" either, because 1e6 is given.
  const std::vector<Case> cases = {
      {"no mesh: only the water step", false, false, true, true, false, false, {}, {}, {"water"}},
      {"2.5D", true, true, true, false, false, false, {}, {}, {"25d", "ply m.ply"}},
      {"2.5D without a DSM is 3D", true, true, false, false, false, false, {}, {}, {"3d smooth", "ply m.ply"}},
      {"gap fill hands the DSM on", true, false, true, false, true, false, {}, {}, {"3d dsm smooth", "ply m.ply"}},
      {"texture at the depth resolution, atlas given", true, false, false, false, false, true, 0.0, 1e6,
       {"3d smooth", "ply m.ply", "simplify 10", "occluders", "texture 2", "obj .", "view ."}},
      {"a coarse texture resolution keeps the depth's", true, false, false, false, false, true, 0.6, 1e6,
       {"3d smooth", "ply m.ply", "simplify 10", "occluders", "texture 2", "obj .", "view ."}},
  };
  for (const Case& k : cases) {
    // A fresh cloud for each case, since mesh_stages appends to c.info and a row could otherwise
    // pass on an earlier row's statistics.
    CloudResult c = small_cloud();
    Fake f;
    // The texture folder is "." in this test, so the two replacements log the call without writing
    // files into the working directory.
    f.sv.write_obj = [&f](const std::string& d, const texturing::TextureResult&, const Eigen::Vector3d&) {
      f.calls.push_back("obj " + d);
    };
    f.sv.viewer_pack = [&f](const std::string& d, const texturing::TextureResult&) { f.calls.push_back("view " + d); };
    MeshRequest q;
    q.mesh = k.mesh;
    q.mesh_path = "m.ply";
    q.mode_25d = k.mode25;
    if (k.dsm) q.dsm = MeshDsm{};
    if (k.texture) q.texture_dir = ".";
    q.texture_tris = 10;
    q.texture_res = k.res;
    q.texture_max_px = k.max_px;
    CloudRequest r = cloud_request();
    r.fill_gaps = k.fill;
    if (k.water) r.water = WaterGrid{};
    Host host;
    try {
      mesh_stages(c, r, q, f.sv, Settings{}, host);
    } catch (const OSError&) {
      // The texture folder's sizes of "." need not be readable here; the steps ran.
    }
    EXPECT_EQ(f.calls, k.calls) << k.name;
    // Both mode25 rows get here by different routes: the 2.5D fake claims true and the stage
    // overrides it, while the row without a DSM takes false from the 3D fake.
    if (k.mode25) EXPECT_EQ(c.info["mesh_smooth"], false) << k.name;
    // The default 0.5 covers an OSError thrown before texture_res was recorded.
    if (k.texture) EXPECT_DOUBLE_EQ(c.info.value("texture_res", 0.5), 0.5) << k.name;
  }
}

TEST(SorvilCloudMesh, NativeGsdIsNumpysMedian) {
  EXPECT_DOUBLE_EQ(native_gsd({30, 10, 20}, {100, 100, 100}, 0), 0.2);
  // Ground level 10 leaves heights 20, 0, 10 and 30, so 0.2, 0, 0.1 and 0.3; an even count
  // averages the middle pair, (0.1 + 0.2) / 2 = 0.15.
  EXPECT_DOUBLE_EQ(native_gsd({30, 10, 20, 40}, {100, 100, 100, 100}, 10), 0.15);
  EXPECT_TRUE(std::isnan(native_gsd({}, {}, 0)));
  // One NaN makes the whole median NaN, as in numpy. Sorting alone would not ensure it, since NaN
  // compares false with every number and breaks the order.
  EXPECT_TRUE(std::isnan(native_gsd({1, NAN, 3}, {1, 1, 1}, 0)));
}

}  // namespace
}  // namespace velmora::sorvil
