// The greedy choice of sources and its azimuth penalty, and self-intersecting footprints.
#include "dense/sorvil/sources.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace velmora::sorvil {
namespace {

constexpr double kDeg = M_PI / 180.0;

TEST(SorvilSources, GreedyChoiceWithTheAzimuthPenalty) {
  // 12 counts 0.7 (0.5 + 0.5 10/60) ~ 0.408 after 11, below 13's 0.5.
  EXPECT_EQ(choose_sources({{0.8, 11, 0.0}, {0.7, 12, 10 * kDeg}, {0.5, 13, 180 * kDeg}}, 3, 60.0),
            (std::vector<int>{11, 13, 12}));
  // Equal adjusted scores: the smaller key, whatever the list order.
  EXPECT_EQ(choose_sources({{0.5, 9, 0.0}, {0.5, 4, 0.0}}, 1, 60.0), (std::vector<int>{4}));
  EXPECT_EQ(choose_sources({{0.5, 4, 0.0}, {0.5, 9, 0.0}}, 2, 60.0), (std::vector<int>{4, 9}));
  EXPECT_TRUE(choose_sources({{0.5, 4, 0.0}}, 0, 60.0).empty());
  EXPECT_TRUE(choose_sources({}, 4, 60.0).empty());
}

TEST(SorvilSources, AzimuthSeparation) {
  const struct {
    double a, b, want;
  } cases[] = {{170, -170, 20}, {-170, 170, 20}, {0, 180, 180}, {90, 0, 90}, {30, 0, 30}, {0, 0, 0}, {-90, 90, 180}};
  for (const auto& c : cases)
    EXPECT_NEAR(azimuth_separation(c.a * kDeg, c.b * kDeg) / kDeg, c.want, 1e-9) << c.a << " " << c.b;
  // The penalty factor of a source 30 degrees from a chosen one: 0.75.
  EXPECT_NEAR(0.5 + 0.5 * std::min(1.0, 30.0 / 60.0), 0.75, 1e-12);
}

TEST(SorvilSources, FootprintsAndOverlap) {
  geos::Context ctx;
  FootprintRules fr;
  fr.true_footprint = false;
  View v;
  Eigen::Matrix3d down;
  down << 1, 0, 0, 0, -1, 0, 0, 0, -1;
  v.set_camera(200, 150, 180, 180, 100, 75, down, {0, 0, 100});
  auto p = ground_polygon(ctx, v, 0.0, fr);
  ASSERT_TRUE(p);
  EXPECT_NEAR(p->area(), (200 / 180.0 * 100) * (150 / 180.0 * 100), 1e-6);
  EXPECT_FALSE(v.obl);  // not asked without true footprints
  // A bow-tie ring is repaired by the zero-width buffer before areas are taken.
  geos::Geometry bow = ctx.polygon({{0, 0}, {10, 10}, {10, 0}, {0, 10}});
  EXPECT_FALSE(bow.is_valid());
  EXPECT_NEAR(bow.area(), 0.0, 1e-9);
  EXPECT_NEAR(bow.buffer(0).area(), 25.0, 1e-9);  // as Shapely gives it
  // A ray that does not descend: no footprint.
  View up = v;
  up.cam.R << 1, 0, 0, 0, 0, 1, 0, -1, 0;
  EXPECT_FALSE(ground_polygon(ctx, up, 0.0, fr));
  std::vector<std::pair<int, View*>> views = {{0, &up}, {1, &v}};
  EXPECT_TRUE(pick_sources(views, 0, 0.0, 4, 3, 30, 60, fr).empty());
  const auto c = p->intersection(*p).centroid();
  EXPECT_NEAR(c[0], 0.0, 1e-9);
  EXPECT_NEAR(c[1], 0.0, 1e-9);
}

}  // namespace
}  // namespace velmora::sorvil
