/*
 * Checks the coordinate system helpers against known facts of UTM zone 48N and against each other.
 * Expected values come from the zone's geometry or from a round trip, so no table of reference
 * coordinates is needed. The tests share no state, but they need PROJ's EPSG database at run time.
 */
#include "base/crs.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "base/errors.hpp"

using namespace velmora;

namespace {

TEST(Crs, EpsgWktAndTheSameSystemTest) {
  const std::string utm48 = crs::epsg_wkt(32648);
  EXPECT_NE(utm48.find("UTM zone 48N"), std::string::npos);
  EXPECT_TRUE(crs::same_as_epsg(utm48, 32648));
  // Zone 49 differs from zone 48 only in its central meridian, so this shows that a near match is
  // refused.
  EXPECT_FALSE(crs::same_as_epsg(utm48, 32649));
  EXPECT_TRUE(crs::is_projected(utm48));
  // EPSG:4326 is geographic, in degrees, and so not projected.
  EXPECT_FALSE(crs::is_projected(crs::epsg_wkt(4326)));
  for (const std::string bad : {"", "not a system"}) {
    EXPECT_FALSE(crs::same_as_epsg(bad, 32648)) << bad;
    EXPECT_FALSE(crs::is_projected(bad)) << bad;
  }
  // An unknown or out-of-range code: one error, whatever the caller.
  for (long long code : {999999LL, -1LL, 1LL << 40}) {
    EXPECT_FALSE(crs::same_as_epsg(utm48, code));
    try {
      crs::epsg_wkt(code);
      ADD_FAILURE() << code;
    } catch (const ValueError& e) {
      EXPECT_EQ(std::string(e.what()), crs::epsg_text(code) + " is not a known coordinate system");
    }
  }
}

TEST(Crs, TransformIsEastingNorthingBothWays) {
  // Zone 48's central meridian on the equator is its false origin.
  const crs::Transform to_utm(4326, 32648);
  auto en = to_utm(105.0, 0.0);
  EXPECT_NEAR(en[0], 500000.0, 1e-6);
  EXPECT_NEAR(en[1], 0.0, 1e-6);
  en = to_utm(105.5, 21.0);
  // 105.5 lies east of the central meridian at 105, hence an easting above 500000; 21 degrees of
  // latitude at roughly 110.6 km each give about 2.3e6 m.
  EXPECT_GT(en[0], 500000.0);
  EXPECT_GT(en[1], 2.0e6);
  const auto ll = to_utm.inverse(en[0], en[1]);
  EXPECT_NEAR(ll[0], 105.5, 1e-9);
  EXPECT_NEAR(ll[1], 21.0, 1e-9);
  double x = 105.5, y = 21.0;
  crs::Transform(4326, 32648).apply(x, y);
  // Exact equality is expected because apply calls the same operator() on an identically built
  // transform.
  EXPECT_EQ(x, en[0]);
  EXPECT_EQ(y, en[1]);
  // A PROJ string without +type=crs names the same system; WKT as well.
  const auto p = crs::Transform("+proj=longlat +datum=WGS84", "EPSG:32648")(105.5, 21.0);
  const auto w = crs::Transform(crs::epsg_wkt(4326), "EPSG:32648")(105.5, 21.0);
  EXPECT_NEAR(p[0], en[0], 1e-6);
  EXPECT_NEAR(p[1], en[1], 1e-6);
  EXPECT_NEAR(w[0], en[0], 1e-6);
  EXPECT_NEAR(w[1], en[1], 1e-6);
}

TEST(Crs, UnreadableSystemsRaiseInvalidProjection) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"nonsense", "EPSG:4326"}, {"EPSG:999999", "EPSG:4326"}, {"EPSG:4326", "EPSG:999999"}};
  for (const auto& [a, b] : cases) {
    try {
      crs::Transform t(a, b);
      ADD_FAILURE() << a << " -> " << b;
    } catch (const ValueError& e) {
      // rfind with position 0 can match only at the start, which makes it a prefix test.
      EXPECT_EQ(std::string(e.what()).rfind("Invalid projection: ", 0), 0u) << e.what();
    }
  }
  double x[1] = {0}, y[1] = {0};
  EXPECT_THROW(crs::to_lonlat("nonsense", x, y), ValueError);
}

TEST(Crs, UserSystemToLonLat) {
  std::vector<double> x = {500000.0, 600000.0}, y = {0.0, 2.3e6};
  ASSERT_TRUE(crs::to_lonlat("EPSG:32648", x, y));
  EXPECT_NEAR(x[0], 105.0, 1e-9);
  EXPECT_NEAR(y[0], 0.0, 1e-9);
  EXPECT_GT(x[1], 105.0);
  EXPECT_GT(y[1], 20.0);
  // to_lonlat goes through GDAL and Transform through PROJ directly, so coming back to the start
  // checks one route against the other.
  const auto back = crs::Transform(4326, 32648)(x[1], y[1]);
  EXPECT_NEAR(back[0], 600000.0, 1e-5);
  EXPECT_NEAR(back[1], 2.3e6, 1e-5);
}

}  // namespace
