#include "geodata/fenwor/fenwor.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "base/errors.hpp"
#include "base/raster.hpp"
#include "geodata/lidar/crs.hpp"

using namespace velmora;
namespace fs = std::filesystem;

namespace {

constexpr double kE0 = 500150.0, kN0 = 1200150.0;  // the model's origin, EPSG:32648

// A 300 m square DEM of 5 m cells around the origin: gentle (2 %) ground west of local
// x = 60 m, a 30 % bank east of it.
double ground(double x, double) { return 100.0 + 0.02 * x + (x > 60.0 ? 0.3 * (x - 60.0) : 0.0); }

class SelectDem : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "velmora_fenwor_XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    raster::CreateSpec s;
    s.width = s.height = 60;
    s.gdal_type = raster::gdal_type_of(CV_32F);
    s.transform = raster::Affine::from_origin(kE0 - 150.0, kN0 + 150.0, 5.0, 5.0).to_gdal();
    s.crs_wkt = lidar::Crs::from_epsg(32648).wkt();
    cv::Mat z(60, 60, CV_32F);
    for (int r = 0; r < 60; ++r)
      for (int c = 0; c < 60; ++c) z.at<float>(r, c) = (float)ground(-150 + 5 * (c + 0.5), 0);
    dem_ = (dir_ / "dem.tif").string();
    raster::Raster out = raster::Raster::create(dem_, s, raster::Profile::side());
    out.write(1, {0, 0, 60, 60}, z);
    out.close();
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
  std::string dem_;
};

// Model heights 40 m below the DEM's (take-off relative); `lift` m above the ground.
void add(std::vector<double>& pts, double x, double y, double lift) {
  pts.insert(pts.end(), {x, y, ground(x, y) - 40.0 + lift});
}

TEST_F(SelectDem, KeepsGentleBareGroundAtTheDemHeights) {
  EXPECT_TRUE(fenwor::is_dem(dem_));
  std::vector<double> pts;
  // g ground (a few cm of triangulation noise), r roof, t tree, s steep bank, o outside
  // the DEM, b far below the DEM, h half a metre above it (bare by the roof rule, yet off
  // the band of the ground's residuals)
  std::vector<char> kind;
  int q = 0;
  for (double x = -100; x <= 40; x += 10)
    for (double y = -100; y <= 100; y += 10, ++q)
      add(pts, x, y, 0.015 * (q % 5 - 2)), kind.push_back('g');
  for (double x = -60; x <= -40; x += 4) add(pts, x, 20.0, 6.0), kind.push_back('r');
  add(pts, 0.5, 0.5, 1.6), kind.push_back('t');
  for (double x = -85; x <= 35; x += 40) add(pts, x, -45.0, -5.6), kind.push_back('b');
  add(pts, 5.5, 5.5, 0.5), kind.push_back('h');
  for (double y = -50; y <= 50; y += 20) add(pts, 100.0, y, 0.0), kind.push_back('s');
  add(pts, 400.0, 0.0, 0.0), kind.push_back('o');
  const double datum = 12.0;
  std::vector<std::string> lines;
  fenwor::Selection s = fenwor::select_dem(dem_, 32648, {kE0, kN0}, pts, datum, 0.3,
                                           [&](const std::string& l) { lines.push_back(l); }, {});
  const long long n_ground = std::count(kind.begin(), kind.end(), 'g');
  EXPECT_EQ(s.n_in, (long long)kind.size() - 1);
  EXPECT_EQ(s.n_stable, n_ground);
  EXPECT_EQ((long long)(s.use.size() + s.hold.size()), n_ground);
  EXPECT_EQ(s.hold.size(), (size_t)(0.3 * (double)n_ground));
  for (auto [idx, z] : {std::pair{&s.use, &s.z_use}, std::pair{&s.hold, &s.z_hold}})
    for (size_t k = 0; k < idx->size(); ++k) {
      const size_t i = (size_t)(*idx)[k];
      ASSERT_EQ(kind[i], 'g') << i;
      // the targets are the DEM's heights (bilinear) in the model's vertical frame
      EXPECT_NEAR((*z)[k], ground(pts[3 * i], 0) - datum, 1e-3);
    }
  EXPECT_NEAR(s.before["median"].get<double>(), -40.0 + datum, 0.02);
  EXPECT_NEAR(s.before["nmad_raw"].get<double>(), 0.022, 0.01);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("DEM: ", 0), 0u);
}

TEST_F(SelectDem, StopsWhenCancelledAndRefusesBadInput) {
  std::vector<double> pts;
  add(pts, 0, 0, 0);
  EXPECT_THROW(fenwor::select_dem(dem_, 32648, {kE0, kN0}, pts, 0.0, 0.3, {}, [] { return true; }),
               Cancelled);
  EXPECT_THROW(fenwor::select_dem(dem_, 32648, {kE0, kN0}, pts, 0.0, 1.0, {}, {}), ValueError);
  EXPECT_THROW(
      fenwor::select_dem((dir_ / "none.tif").string(), 32648, {kE0, kN0}, pts, 0.0, 0.3, {}, {}),
      RuntimeError);
  // nothing beneath: an empty selection
  std::vector<double> far{5000.0, 5000.0, 10.0};
  fenwor::Selection s = fenwor::select_dem(dem_, 32648, {kE0, kN0}, far, 0.0, 0.3, {}, {});
  EXPECT_EQ(s.n_in, 0);
  EXPECT_TRUE(s.use.empty() && s.hold.empty());
}

}  // namespace
