#include <gtest/gtest.h>

#include "base/errors.hpp"
#include "scene/reconstruction.hpp"

using namespace velmora;
using scene::Camera;

namespace {

// A nadir camera over (10, 20) at 100 m: right is east, down (image y) is south, the view
// is straight down.
Camera nadir() {
  Camera c;
  c.R << 1, 0, 0,  //
      0, -1, 0,    //
      0, 0, -1;
  c.C = {10, 20, 100};
  c.K << 1000, 0, 2000, 0, 1000, 1500, 0, 0, 1;
  c.f = 1200;  // refined: projection uses f, not K(0,0)
  c.width = 4000;
  c.height = 3000;
  return c;
}

}  // namespace

TEST(SceneCamera, ConventionProjectionAndRay) {
  const Camera c = nadir();
  // A point 10 m east and 5 m north of the nadir, on the ground.
  const Eigen::Vector3d X(20, 25, 0);
  const Eigen::Vector3d p = c.to_camera(X);
  EXPECT_DOUBLE_EQ(p.x(), 10);   // east is image right
  EXPECT_DOUBLE_EQ(p.y(), -5);   // north is image up
  EXPECT_DOUBLE_EQ(p.z(), 100);  // in front
  const Eigen::Vector2d uv = c.project(X);
  EXPECT_DOUBLE_EQ(uv.x(), 1200 * 0.1 + 2000);
  EXPECT_DOUBLE_EQ(uv.y(), 1200 * -0.05 + 1500);
  // The ray through that pixel, cut at z = 0, lands on X again.
  const Eigen::Vector3d d = c.ray(uv.x(), uv.y());
  EXPECT_NEAR(d.norm(), 1.0, 1e-15);
  const Eigen::Vector3d back = c.C + d * (-c.C.z() / d.z());
  EXPECT_LT((back - X).norm(), 1e-9);
}

TEST(SceneCamera, FromArchiveArrays) {
  // Two cameras, C order: matrix entries numbered so a transposed read shows.
  std::vector<double> R(18), K(18), C{1, 2, 3, 4, 5, 6}, f{100, 200};
  for (size_t i = 0; i < 18; ++i) R[i] = (double)i, K[i] = 100.0 + (double)i;
  const scene::Cameras cams = scene::cameras_from_arrays(R, C, f, K, {"a.jpg", "b.jpg"}, "rec");
  ASSERT_EQ(cams.size(), 2u);
  EXPECT_EQ(cams[1].R(0, 1), 10.0);
  EXPECT_EQ(cams[1].R(1, 0), 12.0);
  EXPECT_EQ(cams[1].cx(), 111.0);
  EXPECT_EQ(cams[1].cy(), 114.0);
  EXPECT_EQ(cams[1].C, Eigen::Vector3d(4, 5, 6));
  EXPECT_EQ(cams[1].f, 200.0);
  EXPECT_EQ(cams[1].path, "b.jpg");
  std::vector<double> back;
  for (const Camera& c : cams) scene::append_matrix(back, c.R);
  EXPECT_EQ(back, R);
  // Arrays short of the path count are refused.
  EXPECT_THROW(scene::cameras_from_arrays(R, C, f, K, {"a", "b", "c"}, "rec"), ValueError);
}

TEST(SceneReconstruction, RegisteredFlagsAndDrop) {
  struct Case {
    std::vector<double> nobs;
    size_t ncams;
    std::vector<std::uint8_t> want;
  };
  const Case cases[] = {
      {{40, 10, 35}, 3, {1, 0, 1}},  // one camera below 30 observations
      {{40, 50, 35}, 3, {}},         // all positioned
      {{40, 10, 5}, 3, {}},          // fewer than two would stay: keep all
      {{40, 10}, 3, {}},             // counts that do not match the cameras
      {{30, 29.5, 30}, 3, {1, 0, 1}},  // the threshold itself passes
  };
  for (const Case& c : cases)
    EXPECT_EQ(scene::registered_flags(c.nobs, c.ncams, 30), c.want) << c.nobs.size();

  scene::Reconstruction r;
  for (const char* p : {"/f/a.jpg", "/f/b.jpg", "/f/c.jpg"}) r.cameras.push_back({.path = p});
  r.registered = {1, 0, 1};
  EXPECT_FALSE(r.is_registered(1));
  scene::drop_unregistered(r);
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r.cameras[1].path, "/f/c.jpg");
  EXPECT_EQ(r.dropped, std::vector<std::string>{"b.jpg"});
  EXPECT_TRUE(r.registered.empty());
  EXPECT_TRUE(r.is_registered(1));
}
