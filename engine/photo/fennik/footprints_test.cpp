// The oblique pairing's footprints through a host's own functions.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <vector>

#include "photo/fennik/footprints.hpp"

using namespace velmora;
using namespace velmora::fennik;

namespace {

// Squares of side C.x() around the origin (none for side 0): overlap is the smaller one.
struct Squares {
  int polygons = 0;
  static double side(const HostFootprintShapes::Shape& s) {
    return *static_cast<const double*>(s.get());
  }
  HostFootprintShapes shapes() {
    HostFootprintShapes h;
    h.enabled = [] { return true; };
    h.sees_nadir = [](const scene::Camera& c) { return c.C.x() > 1.0; };
    h.polygon = [this](const scene::Camera& c) -> HostFootprintShapes::Shape {
      ++polygons;
      return c.C.x() == 0.0 ? nullptr : std::make_shared<double>(c.C.x());
    };
    h.area = [](const HostFootprintShapes::Shape& s) { return side(s) * side(s); };
    h.intersection_area = [](const HostFootprintShapes::Shape& a,
                             const HostFootprintShapes::Shape& b) {
      return std::min(side(a) * side(a), side(b) * side(b));
    };
    return h;
  }
};

std::vector<scene::Camera> cams_of(const std::vector<double>& sides) {
  std::vector<scene::Camera> cams;
  for (double s : sides) cams.emplace_back().C = Eigen::Vector3d(s, 0, 50);
  return cams;
}

}  // namespace

TEST(HostFootprints, EachCamerasShapeFromTheHostOncePerBuild) {
  Squares sq;
  footprint::Settings s;
  s.TRUE_FOOTPRINT = false;
  std::shared_ptr<FootprintOracle> fp = make_footprints(cams_of({2, 0, 3}), s, sq.shapes());
  ASSERT_TRUE(dynamic_cast<ShapeFootprints*>(fp.get()));
  EXPECT_TRUE(fp->enabled());  // the host's switch, not the engine's setting
  EXPECT_TRUE(fp->sees_nadir(0));
  EXPECT_FALSE(fp->sees_nadir(1));
  fp->build_footprints();
  fp->build_footprints();
  EXPECT_EQ(sq.polygons, 6);
  EXPECT_TRUE(fp->has_footprint(0));
  EXPECT_FALSE(fp->has_footprint(1));
  EXPECT_EQ(fp->area(2), 9.0);
  EXPECT_EQ(fp->intersection_area(0, 2), 4.0);
  EXPECT_THROW(fp->has_footprint(3), std::out_of_range);

  // Without host functions the engine's own footprints, with the engine's switch.
  std::shared_ptr<FootprintOracle> own = make_footprints(cams_of({2}), s);
  EXPECT_TRUE(dynamic_cast<GeosFootprints*>(own.get()));
  EXPECT_FALSE(own->enabled());
}

TEST(EngineFootprints, FollowTheSwitchButKeepTheLoadTimeSlantLimitAndSampling) {
  // A nadir camera 50 m up whose frame covers 50 x 50 m of ground.
  scene::Camera c;
  c.K << 100, 0, 50, 0, 100, 50, 0, 0, 1;
  c.R = Eigen::Vector3d(1, -1, -1).asDiagonal();
  c.C = Eigen::Vector3d(0, 0, 50);
  c.width = c.height = 100;
  footprint::Settings now;
  now.FAR_RANGE = 0.5;  // would stop every ray short of the ground
  now.EDGE_SAMPLES = 1;
  std::shared_ptr<FootprintOracle> fp = make_footprints({c}, now);
  EXPECT_TRUE(fp->enabled());
  fp->build_footprints();
  ASSERT_TRUE(fp->has_footprint(0));
  EXPECT_NEAR(fp->area(0), 2500.0, 1e-6);
  now.TRUE_FOOTPRINT = false;
  EXPECT_FALSE(make_footprints({c}, now)->enabled());
}
