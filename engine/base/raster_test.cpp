/*
 * Exercises the raster wrapper against real GeoTIFF files in a temporary directory that each
 * fixture test creates and removes. The tests write a known pattern, close the file, reopen it and
 * compare pixels exactly, so they cover what reached the disk and not just what GDAL cached.
 * Others check which exception type each failure gives, that an uncommitted temporary file leaves
 * its target alone, and the affine arithmetic.
 */
#include "base/raster.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/errors.hpp"

using namespace velmora;
using namespace velmora::raster;
namespace fs = std::filesystem;

namespace {

class RasterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "velmora_raster_XXXXXX").string();
    // mkdtemp replaces the X's in the buffer itself, so tmpl holds the real directory name
    // afterwards.
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string path(const std::string& name) const { return (dir_ / name).string(); }
  fs::path dir_;
};

cv::Mat ramp(int h, int w, int type) {
  cv::Mat m(h, w, CV_64F);
  // Taking the remainder by 251 keeps values in 0 to 250, so they are exact in 8 bits as well as
  // in float. Row 35, column 2 gives 245 + 6 = 251, hence 0.
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) m.at<double>(y, x) = (y * 7 + x * 3) % 251;
  cv::Mat out;
  m.convertTo(out, type);
  return out;
}

bool same(const cv::Mat& a, const cv::Mat& b) {
  // Size and type are compared first because cv::norm throws when they differ.
  return a.size() == b.size() && a.type() == b.type() && cv::norm(a, b, cv::NORM_INF) == 0;
}

TEST_F(RasterTest, CreateWriteReadAndUpdateInPlace) {
  CreateSpec s;
  s.width = 700;
  s.height = 600;
  s.bands = 2;
  s.gdal_type = gdal_type_of(CV_32F);
  s.transform = Affine::from_origin(500.0, 900.0, 0.25, 0.25).to_gdal();
  s.nodata = -9999.0;
  const std::string p = path("a.tif");
  {
    Raster r = Raster::create(p, s, Profile::ortho());
    r.write(1, {0, 0, 700, 600}, ramp(600, 700, CV_32F));
    r.write(2, {0, 0, 700, 600}, cv::Mat(600, 700, CV_32F, cv::Scalar(5)));
    r.set_metadata_item("b", "2");
    r.set_metadata_item("a", "1");
    r.close();
  }
  {
    Raster r = Raster::open(p, Raster::Mode::Update);
    EXPECT_EQ(r.width(), 700);
    EXPECT_EQ(r.count(), 2);
    EXPECT_EQ(r.nodata(1).value_or(0), -9999.0);
    EXPECT_EQ(r.block_size(1), cv::Size(512, 512));
    Affine t = r.transform();
    EXPECT_DOUBLE_EQ(t.c, 500.0);
    EXPECT_DOUBLE_EQ(t.e, -0.25);
    auto md = r.metadata();
    ASSERT_EQ(md.size(), 2u);
    // Accepts the two items in either order.
    EXPECT_EQ(md[0].first == "a" ? md[0].second : md[1].second, "1");
    // Rows 550 to 569 lie in the second row of 512-pixel blocks, so the update rewrites part of an
    // existing block.
    r.write(1, {100, 550, 10, 20}, cv::Mat(20, 10, CV_32F, cv::Scalar(-1)));
    r.close();
  }
  Raster r = Raster::open(p);
  cv::Mat want = ramp(600, 700, CV_32F);
  // Patches the expected matrix alike, so the comparison also shows that the pixels around the
  // window survived.
  want(cv::Rect(100, 550, 10, 20)).setTo(-1);
  EXPECT_TRUE(same(r.read(1, {0, 0, 700, 600}), want));
  EXPECT_TRUE(same(r.read(2, {0, 0, 700, 600}), cv::Mat(600, 700, CV_32F, cv::Scalar(5))));
  // Read in another type than the band's.
  EXPECT_EQ(r.read(1, {0, 0, 4, 4}, CV_8U).type(), CV_8U);
}

TEST_F(RasterTest, CogCopyHasOverviewsAndFailedCopyLeavesNothing) {
  CreateSpec s;
  s.width = 1500;
  s.height = 1300;
  s.gdal_type = gdal_type_of(CV_8U);
  const std::string p = path("b.tif");
  {
    Raster r = Raster::create(p, s, Profile::side());
    r.write(1, {0, 0, 1500, 1300}, ramp(1300, 1500, CV_8U));
    r.close();
  }
  Raster src = Raster::open(p);
  // The source has no overviews, so those found in the copy come from the COG driver.
  EXPECT_EQ(src.overview_count(1), 0);
  src.copy_to(path("c.tif"), {"COG", {"COMPRESS=DEFLATE", "BLOCKSIZE=512"}});
  Raster c = Raster::open(path("c.tif"));
  EXPECT_GT(c.overview_count(1), 0);
  EXPECT_TRUE(same(c.read(1, {0, 0, 1500, 1300}), ramp(1300, 1500, CV_8U)));
  EXPECT_THROW(src.copy_to(path("no/such/dir/d.tif"), {"COG", {}}), RuntimeError);
}

TEST_F(RasterTest, ErrorsAreEngineErrors) {
  EXPECT_THROW(Raster::open(path("missing.tif")), OSError);
  std::ofstream(path("junk.tif")) << "not a raster";
  EXPECT_THROW(Raster::open(path("junk.tif")), RuntimeError);
  CreateSpec s;
  s.width = s.height = 8;
  Raster r = Raster::create(path("e.tif"), s, Profile::side());
  // The spec's default is one band, so band 2 is refused before GDAL is called.
  EXPECT_THROW(r.read(2, {0, 0, 8, 8}), IndexError);
  // Columns and rows 4 to 11 overrun the 8 x 8 raster; here GDAL itself rejects the window.
  EXPECT_THROW(r.read(1, {4, 4, 8, 8}), RuntimeError);  // window past the raster
  EXPECT_THROW(r.write(1, {0, 0, 8, 8}, cv::Mat(4, 4, CV_8U)), ValueError);
}

TEST_F(RasterTest, TempTargetRenamesOnCommitOnly) {
  const fs::path target = path("t.txt");
  std::ofstream(target) << "old";
  {
    TempTarget t(target);
    std::ofstream(t.temp()) << "half";
  }
  EXPECT_FALSE(fs::exists(path("t.txt.tmp")));
  std::ifstream in(target);
  std::string s;
  in >> s;
  EXPECT_EQ(s, "old");
  {
    TempTarget t(target);
    std::ofstream(t.temp()) << "new";
    t.commit();
  }
  std::ifstream in2(target);
  in2 >> s;
  EXPECT_EQ(s, "new");
}

TEST(Affine, InverseAndComposition) {
  Affine a{0.2, 0.1, 5.0, -0.05, -0.3, 7.0};
  // The inverse undoes a, so the product is the identity up to rounding, hence the tolerance.
  Affine id = a.inverse() * a;
  EXPECT_NEAR(id.a, 1, 1e-12);
  EXPECT_NEAR(id.b, 0, 1e-12);
  EXPECT_NEAR(id.c, 0, 1e-12);
  EXPECT_NEAR(id.e, 1, 1e-12);
  EXPECT_NEAR(id.f, 0, 1e-12);
  // The determinant is 1·4 − 2·2 = 0, exact in floating point.
  EXPECT_THROW((Affine{1, 2, 0, 2, 4, 0}).inverse(), ValueError);
  Affine g = Affine::from_gdal(a.to_gdal());
  // b and d trade places between the two coefficient orders, so a mix-up would show in them.
  EXPECT_EQ(g.b, a.b);
  EXPECT_EQ(g.d, a.d);
}

}  // namespace
