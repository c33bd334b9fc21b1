// texture_mesh, write_obj and viewer_pack called from C++ as the dense driver calls them:
// no interpreter, the host's progress, cancel and hires as plain functions.
#include "dense/texturing/texture.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/errors.hpp"
#include "dense/texturing/writers.hpp"

namespace velmora::texturing {
namespace {

// A camera `H` above (cx, cy) looking straight down at the plane z = 0, over a ground
// whose grey is `grey(X, Y)` times `exposure`, half as bright where |X| < `strip`.
sorvil::View down_view(double Cx, double Cy, double exposure, bool textured, int size = 80,
                       double H = 20.0, double f = 60.0, double strip = 0.0) {
  sorvil::View v;
  Eigen::Matrix3d R;
  R << 1, 0, 0, 0, -1, 0, 0, 0, -1;
  const double c = (size - 1) / 2.0;
  v.set_camera(size, size, f, f, c, c, R, Eigen::Vector3d(Cx, Cy, H));
  v.bgr = cv::Mat(size, size, CV_8UC3);
  for (int r = 0; r < size; ++r)
    for (int k = 0; k < size; ++k) {
      const double X = Cx + (k - c) * H / f, Y = Cy - (r - c) * H / f;
      const double g = (textured ? 110 + 40 * std::sin(X / 2.0) * std::cos(Y / 3.0) : 110) *
                       (std::abs(X) < strip ? 0.5 : 1.0);
      const uint8_t b = (uint8_t)std::lround(std::min(255.0, g * exposure));
      v.bgr.at<cv::Vec3b>(r, k) = {b, b, b};
    }
  return v;
}

struct Scene {
  Vertices V;
  Faces F;
  std::vector<sorvil::View> store;
  ViewSet views;
  MapSet depth;
};

// Two photographs over the 12 x 12 ground about the origin, from x = -3 and x = 3; the
// second `dark` times as bright and with a dark strip |X| < `strip`. Each face goes to the
// nearer camera, so the labels switch along x = 0.
Scene ground(bool textured, double dark = 1.0, double strip = 0.0) {
  Scene s;
  const int n = 12;
  const double step = 1.0, x0 = -6.0, y0 = -6.0;
  s.V.resize((n + 1) * (n + 1), 3);
  for (int i = 0; i <= n; ++i)
    for (int j = 0; j <= n; ++j) s.V.row(i * (n + 1) + j) << x0 + j * step, y0 + i * step, 0.0;
  s.F.resize(2 * n * n, 3);
  for (int i = 0, k = 0; i < n; ++i)
    for (int j = 0; j < n; ++j) {
      const int a = i * (n + 1) + j;
      s.F.row(k++) << a, a + 1, a + n + 2;
      s.F.row(k++) << a, a + n + 2, a + n + 1;
    }
  s.store = {down_view(-3, 0, 1.0, textured), down_view(3, 0, dark, textured, 80, 20.0, 60.0, strip)};
  for (int i = 0; i < 2; ++i) {
    s.views.add(10 + i, &s.store[(size_t)i]);
    s.depth.add(10 + i, cv::Mat::zeros(80, 80, CV_32F));
  }
  return s;
}

// The page colour (channel 0) at each face's corner 0, of the faces whose centre lies
// farther than `off` from x = 0.
std::vector<int> face_colours(const TextureResult& t, double off = -1.0) {
  std::vector<int> out;
  for (size_t j = 0; j < t.page_of_face.size(); ++j) {
    const double x = (t.pos(3 * j, 0) + t.pos(3 * j + 1, 0) + t.pos(3 * j + 2, 0)) / 3.0;
    if (std::abs(x) <= off) continue;
    const cv::Mat& p = t.pages[(size_t)t.page_of_face[j]];
    const int c = std::min((int)(t.uv[6 * j] * p.cols), p.cols - 1);
    const int r = std::min((int)(t.uv[6 * j + 1] * p.rows), p.rows - 1);
    out.push_back(p.at<cv::Vec3b>(r, c)[0]);
  }
  return out;
}

TEST(Texturing, MeshToFilesWithoutTheInterpreter) {
  Scene s = ground(true);
  std::vector<std::string> lines;
  TextureHost host;
  host.progress = [&](const std::string& l) { lines.push_back(l); };
  TextureOptions opt;
  opt.page = 256;
  opt.cell = 4.0;
  const TextureResult t = texture_mesh(s.V, s.F, s.views, s.depth, nullptr, opt, host);
  const size_t m = (size_t)s.F.rows();
  ASSERT_EQ(t.page_of_face.size(), m);
  EXPECT_EQ((size_t)t.pos.rows(), 3 * m);
  EXPECT_EQ(t.uv.size(), 6 * m);
  EXPECT_EQ(t.labels_used, 2);
  EXPECT_EQ(t.n_untextured, 0);
  for (const cv::Mat& p : t.pages) EXPECT_TRUE(p.cols == 256 && p.rows % 256 == 0 && p.type() == CV_8UC3);
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0], "  Chọn ảnh cho 288/288 mặt; 2 ảnh được dùng");

  const std::string dir = (std::filesystem::temp_directory_path() /
                           ("velmora-tex-" + std::to_string(::getpid()))).string();
  const ObjFiles f = write_obj(dir + "/m", t, Eigen::Vector3d(1000, 2000, 0));
  EXPECT_EQ(f.obj, dir + "/m/luoi.obj");
  std::ifstream obj(f.obj);
  std::string first;
  std::getline(obj, first);
  EXPECT_EQ(first, "# Velmora luoi 3D co ket cau; toa do he UTM (m), truc z len");
  const std::string json = viewer_pack(dir + "/m", t, "luoi_view", Settings{});
  EXPECT_EQ(json, dir + "/m/luoi_view.json");
  EXPECT_EQ(std::filesystem::file_size(dir + "/m/luoi_view.bin"), 20 * 3 * m);
  for (const auto& e : std::filesystem::directory_iterator(dir + "/m"))
    EXPECT_EQ(e.path().string().find(".tmp"), std::string::npos) << e.path();
  std::filesystem::remove_all(dir);
}

TEST(Texturing, CancelBeforeAnyHiresImage) {
  Scene s = ground(true);
  bool asked = false;
  int polls = 0;
  TextureHost host;
  host.progress = [](const std::string&) {};
  host.cancel = [&] { return ++polls > 0; };
  host.hires = [&](long long) {
    asked = true;
    return cv::Mat();
  };
  TextureOptions opt;
  opt.hires_scale = 2.0;
  try {
    texture_mesh(s.V, s.F, s.views, s.depth, nullptr, opt, host);
    FAIL() << "no cancellation";
  } catch (const RuntimeError& e) {
    EXPECT_STREQ(e.what(), "Da huy dan ket cau.");
  }
  EXPECT_EQ(polls, 1);
  EXPECT_FALSE(asked);
}

TEST(Texturing, ADarkPhotographMeetsTheOtherAtItsLevel) {
  // One photograph 25 % darker than the other over plain ground: with the seam samples
  // brightened by each photograph's brightness factor the two end at one level; without,
  // the seam factors undo the difference and the brightness factors put it back reversed.
  Scene s = ground(false, 0.75);
  TextureHost host;
  host.progress = [](const std::string&) {};
  TextureOptions opt;
  opt.page = 256;
  opt.cell = 4.0;
  auto spread = [&](bool brighten) {
    opt.brighten_seams = brighten;
    const std::vector<int> c = face_colours(texture_mesh(s.V, s.F, s.views, s.depth, nullptr, opt, host));
    return *std::max_element(c.begin(), c.end()) - *std::min_element(c.begin(), c.end());
  };
  EXPECT_LE(spread(true), 3);
  EXPECT_GE(spread(false), 10);
}

TEST(Texturing, AStripAlongTheSeamInOnePhotographSetsNoLevel) {
  // Even exposure; the second photograph sees a dark strip (a passing shadow) over the
  // ground where the labels switch. Read at the seam alone, the two photographs differ
  // by the strip, and the factors would part them by a half; over all the ground both see,
  // the strip is a small share and both keep one level away from it.
  Scene s = ground(false, 1.0, 0.75);
  TextureHost host;
  host.progress = [](const std::string&) {};
  TextureOptions opt;
  opt.page = 256;
  opt.cell = 4.0;
  const std::vector<int> c =
      face_colours(texture_mesh(s.V, s.F, s.views, s.depth, nullptr, opt, host), 1.5);
  ASSERT_GT(c.size(), 100u);
  EXPECT_LE(*std::max_element(c.begin(), c.end()) - *std::min_element(c.begin(), c.end()), 3);
}

TEST(Texturing, AFaceReachingBehindTheCamerasIsLeftUntextured) {
  // A large face over the ground whose centre both cameras see but whose far corner lies
  // behind them (as the floor of an object scan reaches past the cameras): no photograph
  // can show it, and its chart would have no bounds.
  Scene s = ground(true);
  const Eigen::Index nv = s.V.rows(), nf = s.F.rows();
  s.V.conservativeResize(nv + 3, 3);
  s.V.row(nv) << -6, -6, 0;
  s.V.row(nv + 1) << 6, -6, 0;
  s.V.row(nv + 2) << -3, 30, 25;
  s.F.conservativeResize(nf + 1, 3);
  s.F.row(nf) << (int32_t)nv, (int32_t)nv + 1, (int32_t)nv + 2;
  TextureHost host;
  host.progress = [](const std::string&) {};
  TextureOptions opt;
  opt.page = 256;
  opt.cell = 4.0;
  const TextureResult t = texture_mesh(s.V, s.F, s.views, s.depth, nullptr, opt, host);
  EXPECT_EQ(t.n_untextured, 1);
  EXPECT_EQ(t.labels_used, 2);
}

}  // namespace
}  // namespace velmora::texturing
