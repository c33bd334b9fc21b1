// The small rules of the object reconstruction: focal-length tiers on unusable EXIF values,
// the solver limits of the four reweighting cycles, the adaptive threshold, the outlier
// removal's changed tracks, the displayed down axis of rotated photographs and their EXIF
// orientations.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>

#include <Eigen/Dense>
#include <opencv2/imgcodecs.hpp>

#include "base/errors.hpp"
#include "dense/tolvane/bundle.hpp"
#include "dense/tolvane/driver.hpp"
#include "dense/tolvane/frame.hpp"
#include "dense/tolvane/photos.hpp"
#include "dense/tolvane/start.hpp"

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

TEST(TolvaneStart, DropOutliersReportsTheChangedTracksInTheOrderFirstMet) {
  // Track 2 is met first (and twice), then track 0; track 1 keeps everything.
  std::vector<Track> tracks = {{{0, 10}, {1, 11}, {2, 12}}, {{0, 20}, {1, 21}}, {{0, 30}, {2, 32}}};
  std::vector<std::uint8_t> has = {1, 1, 1};
  const std::vector<double> err = {9.0, 1.0, 7.0, 8.0, 0.5};
  const std::vector<std::int64_t> oc = {2, 0, 1, 0, 1}, ot = {2, 1, 0, 2, 0};
  std::vector<std::int64_t> changed = {99};
  EXPECT_EQ(drop_outliers(tracks, has, err, oc, ot, 5.0, &changed), 3);
  EXPECT_EQ(changed, (std::vector<std::int64_t>{2, 0}));
  EXPECT_EQ(tracks[0], (Track{{0, 10}, {2, 12}}));
  EXPECT_EQ(tracks[1].size(), 2u);
  EXPECT_TRUE(tracks[2].empty());
  EXPECT_EQ(has, (std::vector<std::uint8_t>{1, 1, 0}));
  // Nothing above the threshold: nothing changed.
  EXPECT_EQ(drop_outliers(tracks, has, err, oc, ot, 10.0, &changed), 0);
  EXPECT_TRUE(changed.empty());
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

// A JPEG of OpenCV's with an EXIF block holding one orientation tag put after its start.
void write_oriented_jpeg(const std::string& path, int orientation) {
  std::vector<unsigned char> jpg;
  cv::imencode(".jpg", cv::Mat(6, 8, CV_8UC3, cv::Scalar(40, 90, 160)), jpg);
  const unsigned char o = (unsigned char)orientation;
  const std::vector<unsigned char> app1 = {
      0xFF, 0xE1, 0, 34, 'E', 'x', 'i', 'f', 0, 0,       // marker, length, Exif header
      'M', 'M', 0, 42, 0, 0, 0, 8,                       // big-endian TIFF, IFD0 at 8
      0, 1, 0x01, 0x12, 0, 3, 0, 0, 0, 1, 0, o, 0, 0,    // one SHORT entry: tag 274
      0, 0, 0, 0};                                       // no next IFD
  jpg.insert(jpg.begin() + 2, app1.begin(), app1.end());
  std::ofstream(path, std::ios::binary).write((const char*)jpg.data(), (std::streamsize)jpg.size());
}

TEST(TolvaneFrame, ExifOrientationsOfEachPhotograph) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::temp_directory_path() / ("tolvane_orient_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const std::string turned = (dir / "turned.jpg").string(), plain = (dir / "plain.jpg").string();
  write_oriented_jpeg(turned, 6);
  cv::imwrite(plain, cv::Mat(6, 8, CV_8UC3, cv::Scalar(1, 2, 3)));
  // A missing file and a photograph without a path count as upright.
  EXPECT_EQ(exif_orientations({turned, plain, (dir / "none.jpg").string()}, 4), (std::vector<int>{6, 1, 1, 1}));
  // Paths beyond the photograph count are not read.
  EXPECT_EQ(exif_orientations({plain, turned}, 1), (std::vector<int>{1}));
  EXPECT_TRUE(exif_orientations({turned}, 0).empty());
  fs::remove_all(dir);
}

}  // namespace
}  // namespace velmora::tolvane
