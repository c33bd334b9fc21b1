// The small rules of the object reconstruction: focal-length tiers on unusable EXIF values,
// the solver limits of the four reweighting cycles, the adaptive threshold, the displayed
// down axis of rotated photographs.
#include <gtest/gtest.h>

#include <cmath>

#include <Eigen/Dense>

#include "base/errors.hpp"
#include "dense/tolvane/bundle.hpp"
#include "dense/tolvane/driver.hpp"
#include "dense/tolvane/frame.hpp"
#include "dense/tolvane/photos.hpp"

namespace velmora::tolvane {
namespace {

TEST(TolvaneFocal, UnusableValuesFallToTheNextTier) {
  const double nan = NAN, inf = INFINITY;
  struct Case {
    double f35, fl, xres, unit, f;
    const char* source;
  };
  const Case cases[] = {
      {24, nan, nan, nan, 24 * 5000 / 43.27, kSource35mm},
      {nan, 4.5, 1000, 4, 4500, kSourcePlane},
      {-24, 4.5, 1000, 4, 4500, kSourcePlane},   // a negative 35 mm value is no value
      {inf, 4.5, 1000, 4, 4500, kSourcePlane},
      {0, -4.5, 1000, 4, 4800, kSourceGuess},
      {0, 4.5, -1000, 4, 4800, kSourceGuess},
      {0, inf, 1000, 4, 4800, kSourceGuess},
      {0, 4.5, 1000, -3, 4.5 / 101.6 * 4000, kSourcePlane},  // unusable unit: inch
      {0, 4.5, 1000, nan, 4.5 / 101.6 * 4000, kSourcePlane},
      {0, 4.5, 1000, 4.9, 4500, kSourcePlane},  // the unit code taken as an integer
      {0, 4.5, 1000, 1e300, 4.5 / 101.6 * 4000, kSourcePlane},
      {1e308, 4.5, 1000, 4, 4500, kSourcePlane},  // an overflowing focal length is no value
      {0, 1e308, 1e300, 4, 4800, kSourceGuess},
  };
  for (const Case& c : cases) {
    const ImageInfo i = focal_from_exif(4000, 3000, c.f35, c.fl, c.xres, c.unit);
    EXPECT_NEAR(i.f, c.f, 1e-9 * c.f) << c.f35 << " " << c.fl << " " << c.xres << " " << c.unit;
    EXPECT_EQ(i.source, c.source);
  }
  EXPECT_EQ(focal_from_exif(3000, 4000, nan, nan, nan, nan).f, 4800.0);
}

TEST(TolvaneBundle, CycleLimits) {
  EXPECT_EQ(cycle_limits(30), (std::vector<int>{30, 10, 10, 10}));
  EXPECT_EQ(cycle_limits(12), (std::vector<int>{12, 6, 6, 6}));
  EXPECT_EQ(cycle_limits(24), (std::vector<int>{24, 8, 8, 8}));
  EXPECT_EQ(cycle_limits(40), (std::vector<int>{40, 13, 13, 13}));
}

TEST(TolvaneDriver, AdaptiveThreshold) {
  EXPECT_NEAR(adaptive_threshold({0.5}), 1.49, 0.005);
  EXPECT_EQ(adaptive_threshold({0.2, 0.2}), 1.0);
  EXPECT_EQ(adaptive_threshold({2.0, 1.0, 3.0}), 3.0);
}

TEST(TolvaneFrame, DisplayedDownAxis) {
  EXPECT_EQ(displayed_down(1), Vec3(0, 1, 0));
  EXPECT_EQ(displayed_down(0), Vec3(0, 1, 0));
  EXPECT_EQ(displayed_down(3), Vec3(0, -1, 0));
  EXPECT_EQ(displayed_down(6), Vec3(1, 0, 0));
  EXPECT_EQ(displayed_down(8), Vec3(-1, 0, 0));
}

TEST(TolvaneFrame, PortraitsStoredRotatedAgreeOnUp) {
  // Four cameras round the origin looking at it, world z up, each stored as a portrait
  // turned a quarter clockwise (orientation 6): the stored down axis is horizontal.
  std::vector<Mat3> Rwc;
  Points3 C(4, 3);
  for (int k = 0; k < 4; ++k) {
    const double a = k * M_PI / 2;
    const Vec3 c(5 * std::cos(a), 5 * std::sin(a), 0.0);
    const Vec3 z = -c.normalized();
    const Vec3 down(0, 0, -1);
    const Vec3 right = down.cross(z);  // displayed right
    // stored x = displayed down, stored y = displayed left
    Mat3 R;
    R.col(0) = down;
    R.col(1) = -right;
    R.col(2) = z;
    Rwc.push_back(R);
    C.row(k) = c.transpose();
  }
  const ObjectFrame f = normalize_frame({0, 1, 2, 3}, Rwc, C, Points3(0, 3), {6, 6, 6, 6}, 60.0);
  EXPECT_NEAR(f.s, 12.0, 1e-9);
  // object z is the world's up
  const Mat3 Q = f.Rn[0] * Rwc[0].transpose();
  EXPECT_NEAR(Q.row(2).dot(Vec3(0, 0, 1)), 1.0, 1e-12);
  // Read as stored, the down axes are horizontal and cancel: up is whatever is left.
  const ObjectFrame g = normalize_frame({0, 1, 2, 3}, Rwc, C, Points3(0, 3), {}, 60.0);
  const Mat3 Qs = g.Rn[0] * Rwc[0].transpose();
  EXPECT_LT(std::abs(Qs.row(2).dot(Vec3(0, 0, 1))), 0.5);
  EXPECT_THROW(normalize_frame({}, Rwc, C, Points3(0, 3), {}, 60.0), RuntimeError);
}

}  // namespace
}  // namespace velmora::tolvane
