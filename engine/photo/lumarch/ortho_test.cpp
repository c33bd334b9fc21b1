/*
 * Checks the helpers around the orthophoto run: the tile walk and file block size, the fallback
 * photograph gains, the checks on input, the DSM file's round trip and the count of output cells.
 * The small cases call the functions directly with worked numbers. The file cases write a
 * synthetic surface to a temporary directory, read it back and compare the result in local
 * coordinates, so the writer and the reader must be given the same easting and northing offsets
 * and the same EPSG code.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>

#include "base/errors.hpp"
#include "base/raster.hpp"
#include "photo/lumarch/ortho.hpp"

namespace velmora::lumarch {
namespace {

namespace fs = std::filesystem;

// Keys are pixel offsets (x, y): 5000 by 3000 at 1024 gives 5 columns and 3 rows, the last of each
// only partly filled. Odd rows run backwards, so that consecutive tiles always touch.
TEST(OrthoTiles, SerpentineOrder) {
  const auto t = serpentine_tiles(5000, 3000, 1024);
  const std::vector<TileKey> want = {{0, 0},       {1024, 0},    {2048, 0},    {3072, 0},
                                     {4096, 0},    {4096, 1024}, {3072, 1024}, {2048, 1024},
                                     {1024, 1024}, {0, 1024},    {0, 2048},    {1024, 2048},
                                     {2048, 2048}, {3072, 2048}, {4096, 2048}};
  EXPECT_EQ(t, want);
  EXPECT_EQ(serpentine_tiles(1024, 1024, 1024), (std::vector<TileKey>{{0, 0}}));
}

// No block of the file holds parts of two tiles, so a finished tile is never rewritten.
TEST(OrthoTiles, FileBlocksDivideTheTiles) {
  // The expected side is the largest multiple of 16, as TIFF blocks require, that is at most 512
  // and divides the tile: 1200 gives 400. 1000 and 100 have no such divisor and get 512.
  const std::vector<std::pair<long long, int>> cases = {
      {1024, 512}, {512, 512}, {2048, 512}, {256, 256}, {768, 384}, {64, 64}, {1000, 512},
      {1200, 400}, {100, 512}, {16, 16}};
  for (const auto& [tile, block] : cases) EXPECT_EQ(ortho_block_side(tile), block) << tile;
}

TEST(OrthoGains, FromTheMeans) {
  // Without a positive mean there is no median to aim at, so every gain stays 1.
  EXPECT_EQ(fallback_gains({0.0, -1.0}), (std::vector<double>{1.0, 1.0}));
  // median 105 of the positive means; an unreadable photograph divides by 1 and clips
  const auto g = fallback_gains({100.0, 90.0, 110.0, 0.0, 200.0});
  EXPECT_DOUBLE_EQ(g[0], 105.0 / 100.0);
  // About 1.167, just under the upper limit of 1.18, so it is not clipped.
  EXPECT_DOUBLE_EQ(g[1], 105.0 / 90.0);
  EXPECT_DOUBLE_EQ(g[3], 1.18);
  // 105 / 200 is 0.525, which the lower limit raises to 0.85.
  EXPECT_DOUBLE_EQ(g[4], 0.85);
}

// A fully supported surface whose heights are multiples of 0.25, which a float holds exactly, so
// tests may compare them with ==.
Dsm surface(int h, int w, double res = 0.5) {
  Dsm d;
  d.x0 = 100;
  d.y1 = 250;
  d.res = res;
  d.Z = cv::Mat(h, w, CV_32F);
  for (int r = 0; r < h; ++r)
    for (int c = 0; c < w; ++c) d.Z.at<float>(r, c) = (float)(r + 0.25 * c);
  d.support = cv::Mat(h, w, CV_8U, cv::Scalar(1));
  return d;
}

TEST(OrthoSurface, HostSurfacesAreChecked) {
  Dsm d = surface(4, 5);
  EXPECT_NO_THROW(check_surface(d, "dsm_override"));
  Dsm bad = d;
  bad.res = 0;
  EXPECT_THROW(check_surface(bad, "dsm_override"), ValueError);
  // Starts again from the good surface, so that each case has a single defect.
  bad = d;
  bad.support = cv::Mat(4, 4, CV_8U, cv::Scalar(1));
  EXPECT_THROW(check_surface(bad, "dsm_override"), ValueError);
  bad = d;
  // Copies of a Dsm share their matrices, but a change of type makes convertTo allocate a new one,
  // so d keeps its float heights.
  d.Z.convertTo(bad.Z, CV_64F);
  EXPECT_THROW(check_surface(bad, "dsm_override"), ValueError);
}

TEST(OrthoInputs, CellSizeAndReadySurface) {
  EXPECT_NO_THROW(check_res(0.05));
  // NaN needs its own case because it compares false with everything, so a plain `res <= 0` would
  // let it through.
  for (double bad : {0.0, -0.1, std::nan("")}) EXPECT_THROW(check_res(bad), ValueError) << bad;
  EXPECT_TRUE(takes_ready_surface(true, false, false));
  EXPECT_FALSE(takes_ready_surface(false, false, false));  // an ortho without a sweep
  EXPECT_FALSE(takes_ready_surface(true, true, false));    // the host's surface wins
  EXPECT_FALSE(takes_ready_surface(true, false, true));    // a surface file wins
}

class OrthoFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running at the same time out of each other's directory,
    // which TearDown deletes whole.
    dir = fs::temp_directory_path() / ("ortho_test_" + std::to_string(::getpid()));
    fs::create_directories(dir);
  }
  void TearDown() override { fs::remove_all(dir); }
  fs::path dir;
};

TEST_F(OrthoFiles, DsmFileRoundTrip) {
  Dsm d = surface(6, 7);
  d.support.at<uint8_t>(0, 0) = 0;
  d.support.at<uint8_t>(5, 6) = 0;
  const std::string p = (dir / "dsm.tif").string();
  write_dsm_file(p, d, 500000.0, 2000000.0, 32648);
  raster::Raster ds = raster::Raster::open(p);
  EXPECT_EQ(ds.nodata(1), std::optional<double>(-9999.0));
  // The cell had a finite height in memory; the support mask alone turns it into nodata in the
  // file.
  EXPECT_EQ(ds.read(1, cv::Rect(0, 0, 1, 1), CV_32F).at<float>(0, 0), -9999.0f);
  ds.close();
  const Dsm back = read_dsm_file(p, 500000.0, 2000000.0, 32648);
  EXPECT_DOUBLE_EQ(back.x0, 100);
  EXPECT_DOUBLE_EQ(back.y1, 250);
  EXPECT_DOUBLE_EQ(back.res, 0.5);
  EXPECT_EQ(cv::countNonZero(back.support != d.support), 0);
  EXPECT_EQ(back.Z.at<float>(2, 3), d.Z.at<float>(2, 3));
  // the unsupported cells take the median of the others
  EXPECT_TRUE(std::isfinite(back.Z.at<float>(0, 0)));
  // another CRS is refused with the file's name
  try {
    read_dsm_file(p, 500000.0, 2000000.0, 32647);
    // Without this, a read that accepted the wrong CRS would pass unnoticed.
    FAIL();
  } catch (const ValueError& e) {
    EXPECT_NE(std::string(e.what()).find("dsm.tif"), std::string::npos);
  }
}

// Part of a cell counts as a whole one, except for an excess as small as rounding error: 203.001 /
// 0.1 is 2030.01 and gives 2031, while 6.6e-12 m over gives 2030.
TEST(OrthoSize, CellsAcrossTheBox) {
  struct Case {
    double extent, res;
    long long cells;
  };
  const std::vector<Case> cases = {
      {203.0, 0.1, 2030},
      {203.0 + 6.6e-12, 0.1, 2030},      // a read-back corner's drift
      {203.0 - 6.6e-12, 0.1, 2030},
      {203.001, 0.1, 2031},              // a hundredth of a cell is ground to cover
      {202.99, 0.1, 2030},
      {0.05, 0.1, 1},
      {0.0, 0.1, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(cells_across(c.extent, c.res), c.cells) << c.extent;
}

// The corner of a flight's DSM, written through its easting and read back, moves by a
// few picometres; the box from that corner to the grid's east edge is still 2030 cells.
TEST_F(OrthoFiles, StoredDsmKeepsTheOutputWidth) {
  Dsm d = surface(4, 406);
  d.x0 = -102.991486772785;
  const double e0 = 583143.31988754508;
  const std::string p = (dir / "dsm.tif").string();
  write_dsm_file(p, d, e0, 2000000.0, 32648);
  const Dsm back = read_dsm_file(p, e0, 2000000.0, 32648);
  const double x1 = d.x0 + 406 * d.res;
  // The corner has to move in the round trip, or the comparisons below would prove nothing.
  ASSERT_NE(back.x0, d.x0);
  EXPECT_EQ(cells_across(x1 - back.x0, 0.1), cells_across(x1 - d.x0, 0.1));
  EXPECT_EQ(cells_across(x1 - back.x0, 0.1), 2030);
}

TEST_F(OrthoFiles, RotatedOrNanDsm) {
  const std::string rot = (dir / "rot.tif").string();
  write_dsm_file(rot, surface(3, 4), 500000, 2000000, 32648);
  std::string wkt;
  {
    raster::Raster r = raster::Raster::open(rot, raster::Raster::Mode::Update);
    wkt = r.crs_wkt();
    // The third and fifth terms are the rotation; any reader that ignored them would misplace the
    // cells.
    r.set_geo_transform({500000, 0.5, 0.1, 2000000, 0.1, -0.5});
    r.close();
  }
  raster::CreateSpec spec;
  spec.width = 4;
  spec.height = 3;
  spec.gdal_type = 6;  // float32
  spec.crs_wkt = wkt;
  EXPECT_THROW(read_dsm_file(rot, 500000, 2000000, 32648), ValueError);
  spec.transform = raster::GeoTransform{500000, 0.5, 0, 2000000, 0, -0.5};
  spec.nodata = std::nan("");
  const std::string nan = (dir / "nan.tif").string();
  {
    cv::Mat z(3, 4, CV_32F, cv::Scalar(5));
    z.at<float>(1, 1) = NAN;
    // Infinity is not the declared nodata value, yet the cell must still come back unsupported.
    z.at<float>(2, 3) = INFINITY;
    raster::Raster r = raster::Raster::create(nan, spec, raster::Profile::side());
    r.write(1, cv::Rect(0, 0, 4, 3), z);
    r.close();
  }
  const Dsm d = read_dsm_file(nan, 500000, 2000000, 32648);
  EXPECT_EQ(d.support.at<uint8_t>(1, 1), 0);
  EXPECT_EQ(d.support.at<uint8_t>(2, 3), 0);
  // 12 cells less the NaN and the infinite one.
  EXPECT_EQ(cv::countNonZero(d.support), 10);
  EXPECT_EQ(d.Z.at<float>(1, 1), 5.0f);
}

}  // namespace
}  // namespace velmora::lumarch
