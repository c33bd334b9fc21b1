// The 2.5D driver: the order of its steps, the vertex test switch, the progress line, and
// the engine's own steps end to end on a flat DSM under two nadir cameras.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/errors.hpp"
#include "dense/pendrake/build.hpp"

namespace velmora::pendrake {
namespace {

// A camera 100 m above (cx, cy) looking down: image right is east, image down is south.
ColorView nadir(double cx, double cy, const cv::Scalar& bgr) {
  ColorView v;
  // At 100 m a focal length of 100 makes one pixel span one metre on the ground, so the frame
  // reaches 50 m to each side of the camera.
  v.cam.fx = v.cam.fy = 100;
  v.cam.cx = v.cam.cy = 50;
  v.cam.w = v.cam.h = 100;
  // The columns are the image axes in world terms: right (1, 0, 0), down (0, -1, 0) and viewing
  // axis (0, 0, -1).
  v.cam.Rcw << 1, 0, 0, 0, -1, 0, 0, 0, -1;
  v.cam.C = Eigen::Vector3d(cx, cy, 100);
  v.bgr = cv::Mat(100, 100, CV_8UC3, bgr);
  return v;
}

Dsm flat(int n, double res) {
  Dsm d;
  d.x0 = 0;
  // The square starts at the origin and is n * res on a side: 10 cells of 0.3 reach 3.
  d.y1 = n * res;
  d.res = res;
  d.Z = cv::Mat::zeros(n, n, CV_32F);
  d.support = cv::Mat::ones(n, n, CV_32F);
  return d;
}

TEST(PendrakeBuild, EngineStepsColourAndCountTheMesh) {
  BuildRequest q;
  q.dsm = flat(10, 0.3);
  q.target_res = 1.0;  // blocks of 3 cells: 3 x 3 vertices
  q.cover = true;
  q.min_cover = 2;
  // Both images have the same colour, so the expected vertex colours do not depend on which view
  // ranks first.
  q.views = {{4, nadir(1.5, 1.5, cv::Scalar(10, 20, 30))}, {7, nadir(1.5, 1.6, cv::Scalar(10, 20, 30))}};
  std::vector<std::string> lines;
  const Built b = build(q, engine_build_services(Settings{}, RimDefaults{}, 4),
                        [&](const std::string& s) { lines.push_back(s); });
  ASSERT_EQ(b.mesh.V.rows(), 9);
  // 3 x 3 vertices enclose 2 x 2 squares of two triangles each, hence 8 faces.
  EXPECT_EQ(b.mesh.F.rows(), 8);
  EXPECT_EQ(lines, std::vector<std::string>{"  Lưới 2,5D từ DSM: ô 1 m, 9 đỉnh, 8 tam giác"});
  EXPECT_EQ(b.colors.textured, 8);
  for (Eigen::Index i = 0; i < 9; ++i) {
    // Images are stored blue, green, red, so the scalar (10, 20, 30) gives red 30 and blue 10.
    EXPECT_EQ(b.colors.rgb(i, 0), 30);
    EXPECT_EQ(b.colors.rgb(i, 2), 10);
    EXPECT_NEAR(b.normals(i, 2), 1.0f, 1e-6);
  }
  EXPECT_GE(b.seconds, 0.0);
  // One image is too few for the default least cover: nothing qualifies.
  q.views.pop_back();
  EXPECT_THROW(build(q, engine_build_services(Settings{}, RimDefaults{}, 4), [](const std::string&) {}),
               ValueError);
}

TEST(PendrakeBuild, StepsRunInOrderAndTheTestOnlyWhenSwitchedOn) {
  std::vector<std::string> seen;
  BuildServices svc = engine_build_services(Settings{}, RimDefaults{}, 4);
  // Copied before the entry is replaced, so that the recording version below can pass the work on
  // without calling itself.
  const auto grid = svc.grid_mesh;
  svc.coverage_fn = [&](const Views&, long long mc) -> KeepFn {
    seen.push_back("cover " + std::to_string(mc));
    // Marks every vertex as seen, leaving the grid whole so that its counts follow from the grid
    // size alone.
    return [](const cv::Mat&, const cv::Mat&, const cv::Mat& Z) { return cv::Mat(Z.size(), CV_8U, cv::Scalar(1)); };
  };
  svc.grid_mesh = [&](const Dsm& d, double tr, const KeepFn& keep) {
    seen.push_back(keep ? "grid with test" : "grid");
    return grid(d, tr, keep);
  };
  svc.vertex_colors = [&](const meshing::VertsRef& V, const meshing::FacesRef&, const Views&, const Progress& p) {
    // build gives the colours a silent progress, so this text must not turn up in seen.
    p("hidden");
    seen.push_back("colors");
    VertexColors c;
    c.rgb = meshing::Colors::Constant(V.rows(), 3, 7);
    return c;
  };
  svc.vertex_normals = [&](const meshing::VertsRef& V, const meshing::FacesRef&) {
    seen.push_back("normals");
    // The values are left unset because only the order of the calls is checked.
    return meshing::Normals(V.rows(), 3);
  };
  BuildRequest q;
  // Cover stays off and the cell size stays at 1, so each cell gives a vertex: 1000 x 1000
  // vertices and 999 x 999 x 2 = 1,996,002 triangles, large enough to show the thousands
  // separators.
  q.dsm = flat(1000, 1.0);
  const Progress pr = [&](const std::string& s) { seen.push_back(s); };
  build(q, svc, pr);
  EXPECT_EQ(seen, (std::vector<std::string>{"grid", "  Lưới 2,5D từ DSM: ô 1 m, 1,000,000 đỉnh, 1,996,002 tam giác",
                                            "colors", "normals"}));
  seen.clear();
  q.dsm = flat(4, 0.5);
  q.target_res = 0.5;
  q.cover = true;
  // A negative least cover shows that build passes the value on unchanged. The 4 x 4 cells at
  // their own resolution give 16 vertices and 3 x 3 x 2 = 18 triangles.
  q.min_cover = -1;
  build(q, svc, pr);
  EXPECT_EQ(seen, (std::vector<std::string>{"cover -1", "grid with test", "  Lưới 2,5D từ DSM: ô 0.5 m, 16 đỉnh, 18 tam giác",
                                            "colors", "normals"}));
}

TEST(PendrakeBuild, EngineStepsFillOnlyTheGapsAndColourWithTheTablesRanking) {
  BuildServices svc;
  int normals = 0;
  std::vector<std::string> ranked;
  // Zero normals cannot be mistaken for the engine's, which point up with length 1 on a flat
  // surface, so the norm checked at the end tells whose step ran.
  svc.vertex_normals = [&](const meshing::VertsRef& V, const meshing::FacesRef&) {
    ++normals;
    return meshing::Normals::Zero(V.rows(), 3);
  };
  // A ranking that sends every face to image 7 (the engine's would pick the nearer 4).
  svc.best_views = [&](const meshing::VertsRef&, const meshing::FacesRef& F, const Views& views, const Progress& p) {
    p("ranking");
    ranked.push_back(std::to_string(views.size()) + " views");
    return std::vector<std::int32_t>((size_t)F.rows(), 7);
  };
  const BuildServices run = with_engine_steps(svc, Settings{}, RimDefaults{}, 4);
  // These entries were empty in svc; the two set above must survive the filling.
  ASSERT_TRUE(run.coverage_fn && run.grid_mesh && run.vertex_colors);
  BuildRequest q;
  q.dsm = flat(10, 0.3);
  // The images differ in colour here, so a vertex colour reveals which one was used: red 3 comes
  // from image 7, red 30 would come from image 4.
  q.views = {{4, nadir(1.5, 1.5, cv::Scalar(10, 20, 30))}, {7, nadir(1.5, 1.6, cv::Scalar(1, 2, 3))}};
  std::vector<std::string> lines;
  const Built b = build(q, run, [&](const std::string& s) { lines.push_back(s); });
  EXPECT_EQ(normals, 1);
  EXPECT_EQ(ranked, std::vector<std::string>{"2 views"});
  EXPECT_EQ(lines.size(), 1u);  // the ranking's line is silenced with the colours'
  EXPECT_EQ(b.colors.textured, b.mesh.F.rows());
  EXPECT_EQ(b.colors.rgb(0, 0), 3);
  EXPECT_EQ(b.normals.norm(), 0.0f);
}

TEST(PendrakeBuild, InputsTheEngineStepsRead) {
  // The first three flags say which steps the host replaced and the fourth whether the vertex test
  // is on. In the fourth row a replaced grid mesh removes the need for the DSM and the least
  // cover, while the engine's colours still need the views and their pixels.
  const struct {
    bool coverage, grid, colors, cover;
    BuildInputs want;  // dsm, min_cover, views, bgr
  } cases[] = {
      {false, false, false, true, {true, true, true, true}},
      {false, false, false, false, {true, false, true, true}},
      {true, false, false, true, {true, false, true, true}},
      {false, true, false, true, {false, false, true, true}},
      {false, false, true, true, {true, true, true, false}},
      {true, false, true, true, {true, false, false, false}},
      {false, true, true, false, {false, false, false, false}},
  };
  for (const auto& k : cases) {
    BuildServices r;
    if (k.coverage) r.coverage_fn = [](const Views&, long long) { return KeepFn(); };
    if (k.grid) r.grid_mesh = [](const Dsm&, double, const KeepFn&) { return GridMesh(); };
    if (k.colors)
      r.vertex_colors = [](const meshing::VertsRef&, const meshing::FacesRef&, const Views&, const Progress&) {
        return VertexColors();
      };
    const BuildInputs in = build_inputs(r, k.cover);
    // BuildInputs has no equality operator, so its flags are compared as vectors in the order of
    // the table.
    EXPECT_EQ(std::vector<bool>({in.dsm, in.min_cover, in.views, in.bgr}),
              std::vector<bool>({k.want.dsm, k.want.min_cover, k.want.views, k.want.bgr}))
        << k.coverage << k.grid << k.colors << k.cover;
  }
}

TEST(PendrakeColors, BestViewsMustBeKnownAndInColour) {
  meshing::Verts V(3, 3);
  // A single triangle under the camera, with its centre at (2/3, 2/3, 0), projects close to the
  // middle of the frame.
  V << 0, 0, 0, 2, 0, 0, 0, 2, 0;
  meshing::Faces F(1, 3);
  F << 0, 1, 2;
  Views views = {{5, nadir(0, 0, cv::Scalar(1, 2, 3))}};
  const Progress none = [](const std::string&) {};
  // Builds a ranking that ignores the mesh and names the given id for its one face.
  auto pick = [](std::int32_t id) {
    return [id](const meshing::VertsRef&, const meshing::FacesRef&, const Progress&) {
      return std::vector<std::int32_t>{id};
    };
  };
  EXPECT_EQ(vertex_colors(V, F, views, pick(5), none).rgb(0, 0), 3);
  EXPECT_THROW(vertex_colors(V, F, views, pick(6), none), KeyError);
  // The same view becomes a single-channel image, which the colour lookup must refuse once a face
  // picks it.
  views[0].second.bgr = cv::Mat::zeros(100, 100, CV_8U);
  EXPECT_THROW(vertex_colors(V, F, views, pick(5), none), ValueError);
  // An id of -1 is skipped before the view is looked up, so the grey image raises nothing and no
  // face is textured.
  EXPECT_EQ(vertex_colors(V, F, views, pick(-1), none).textured, 0);
}

}  // namespace
}  // namespace velmora::pendrake
