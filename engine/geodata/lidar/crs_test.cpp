/*
 * Checks how coordinate-system text is decoded, how a compound system yields its height datum and
 * factor, and how points are mapped to a target EPSG code. A Crs goes into ToEpsg with an optional
 * height factor, and map_block, which returns new rows, is held against apply, which overwrites
 * them.
 */
#include <gtest/gtest.h>

#include "geodata/lidar/crs.hpp"
#include "geodata/lidar/errors.hpp"

namespace velmora::lidar {

TEST(LidarCrs, WktTextCutsAtNulAndReplacesLikePython) {
  using namespace std::string_literals;
  // The s suffix keeps the bytes after the embedded zero; a plain literal would end there and
  // leave the cut untested.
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
  // Plan code and target agree, so x and y stay while each height is multiplied by about
  // 0.3048006.
  ToEpsg t(&c, std::nullopt, "WKT", 6340);
  EXPECT_TRUE(t.plan_identity());
  EXPECT_NEAR(t.zf(), 1200.0 / 3937.0, 1e-15);
  EXPECT_THROW(ToEpsg(nullptr, std::nullopt, "khong co", 32648), LasError);
  EXPECT_THROW(Crs::from_text("EPSG:3405+4326"), CrsError);
  EXPECT_THROW(Crs::from_wkt("garbage"), CrsError);
}

TEST(LidarCrs, BlocksMapFromAnyStrideIntoNewRows) {
  Crs utm = Crs::from_text("EPSG:32648");
  EXPECT_TRUE(ToEpsg(&utm, std::nullopt, "WKT", 32648).passes_unchanged());
  const ToEpsg feet(&utm, 0.3048, "GeoKeys", 32648);
  EXPECT_FALSE(feet.passes_unchanged());
  // Two points stored column-major with a spare column: x x, y y, z z, - -.
  const double cols[] = {500000, 500100, 1000000, 1000050, 10, 20, -1, -1};
  // Point stride 1, axis stride 2: the second point's x, y and z stand at indexes 1, 3 and 5.
  EXPECT_EQ(feet.map_block(cols, 2, 1, 2),
            (std::vector<double>{500000, 1000000, 10 * 0.3048, 500100, 1000050, 20 * 0.3048}));
  EXPECT_TRUE(feet.map_block(cols, 0, 1, 2).empty());
  // Reprojected: the same as the in-place mapping of the same rows.
  const ToEpsg west(&utm, std::nullopt, "WKT", 32647);
  EXPECT_FALSE(west.passes_unchanged());
  const double rows[] = {500000, 1000000, 10, 7, 500100, 1000050, 20, 7};
  std::vector<double> want{500000, 1000000, 10, 500100, 1000050, 20};
  west.apply(want.data(), 2);
  EXPECT_EQ(west.map_block(rows, 2, 4, 1), want);
  EXPECT_NE(want[0], 500000.0);
  EXPECT_EQ(want[2], 10.0);
}

}  // namespace velmora::lidar
