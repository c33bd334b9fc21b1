#include <gtest/gtest.h>

#include "geodata/lidar/crs.hpp"
#include "geodata/lidar/errors.hpp"

namespace velmora::lidar {

TEST(LidarCrs, WktTextCutsAtNulAndReplacesLikePython) {
  using namespace std::string_literals;
  struct Case {
    std::string in, out;
  } cases[] = {
      {"PROJCS\0junk"s, "PROJCS"},
      {"A\xE9"
       "B",
       "A\xEF\xBF\xBD"
       "B"},
      {"\xE2\x82", "\xEF\xBF\xBD"},                              // cut sequence: one
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate: three
      {"\xF0\x9F\x98\x80x", "\xF0\x9F\x98\x80x"},                // valid 4 bytes
      {"\xC3\xA9\xFF", "\xC3\xA9\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) EXPECT_EQ(wkt_text(c.in), c.out) << c.in;
}

TEST(LidarCrs, HeightFactorAndReference) {
  Crs c = Crs::from_text("EPSG:6340+6360");  // metres plan, US survey feet heights
  EXPECT_EQ(vertical_datum(&c).first, "geoid");
  ToEpsg t(&c, std::nullopt, "WKT", 6340);
  EXPECT_TRUE(t.plan_identity());
  EXPECT_NEAR(t.zf(), 1200.0 / 3937.0, 1e-15);
  EXPECT_THROW(ToEpsg(nullptr, std::nullopt, "khong co", 32648), LasError);
  EXPECT_THROW(Crs::from_text("EPSG:3405+4326"), CrsError);
  EXPECT_THROW(Crs::from_wkt("garbage"), CrsError);
}

}  // namespace velmora::lidar
