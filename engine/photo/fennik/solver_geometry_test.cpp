/*
 * Checks the solver's geometric building blocks on small inputs whose answers follow by hand or
 * from numpy: triangulation, percentile and median, ground-plane height, the point sanity mask and
 * the filter plan. The tests share nothing but the pair of cameras used by the two plane tests. A
 * track is a list of (camera, keypoint row) entries. Keypoint views are built from raw pointers,
 * so the arrays behind them have to outlive the calls that take the views.
 */
#include <gtest/gtest.h>

#include <Eigen/Dense>

#include <cmath>
#include <random>
#include <string>

#include "base/errors.hpp"
#include "photo/fennik/filters.hpp"
#include "photo/fennik/plane.hpp"
#include "photo/fennik/triangulation.hpp"
#include "photo/fennik/two_view.hpp"

namespace fk = velmora::fennik;

// Projects 30 points without noise into four slightly tilted cameras and expects them back to
// 1e-9. The pixels use the focal scaled by sf, while the solver gets the unscaled Ks plus sf, so
// the test also fails if triangulation ignores the scale.
TEST(FennikGeometry, NoiseFreeTracksTriangulateExactly) {
  std::mt19937 g(9);
  std::normal_distribution<double> n01(0, 1);
  Eigen::Matrix3d nadir;
  nadir << 1, 0, 0, 0, -1, 0, 0, 0, -1;
  Eigen::Matrix3d K;
  K << 3000, 0, 2000, 0, 3050, 1500, 0, 0, 1;
  fk::PoseList pose;
  std::vector<Eigen::Matrix3d> Ks;
  for (int c = 0; c < 4; ++c) {
    const Eigen::Vector3d w(n01(g) * 0.03, n01(g) * 0.03, n01(g) * 0.03);
    pose.R.push_back(Eigen::AngleAxisd(w.norm(), w.normalized()).toRotationMatrix() * nadir);
    pose.C.push_back(Eigen::Vector3d(c * 20.0, (c % 2) * 30.0, 100.0 + n01(g)));
    Ks.push_back(K);
  }
  const double sf = -0.004;
  const Eigen::Matrix3d Ksc = fk::focal_scaled(K, sf);
  std::vector<Eigen::Matrix<double, Eigen::Dynamic, 2, Eigen::RowMajor>> kp(4);
  fk::Points3 X(30, 3);
  std::vector<fk::Track> tracks;
  for (int p = 0; p < 30; ++p) {
    X.row(p) << 30 + n01(g) * 10, 15 + n01(g) * 10, n01(g) * 3;
    tracks.emplace_back();
  }
  for (int c = 0; c < 4; ++c) {
    kp[(size_t)c].resize(30, 2);
    for (int p = 0; p < 30; ++p) {
      // R turns camera axes into world axes, so its transpose brings X - C into the camera; the
      // flipped z of nadir gives points below the camera a positive depth.
      const Eigen::Vector3d h =
          Ksc * (pose.R[(size_t)c].transpose() * (X.row(p).transpose() - pose.C[(size_t)c]));
      kp[(size_t)c].row(p) << h.x() / h.z(), h.y() / h.z();
      tracks[(size_t)p].push_back({c, p});
    }
  }
  fk::Keypoints views;
  for (auto& k : kp) views.push_back(fk::KeypointView::of(k.data(), k.rows()));
  const fk::Triangulated t = fk::triangulate_tracks(tracks, views, Ks, pose, sf, 4.0);
  for (int p = 0; p < 30; ++p) {
    EXPECT_TRUE(t.ok[(size_t)p]);
    EXPECT_LT((t.X.row(p) - X.row(p)).cwiseAbs().maxCoeff(), 1e-9);
  }
}

TEST(FennikGeometry, PercentileAndMedianAsNumpy) {
  // Values from numpy.percentile(v, 90) and numpy.median(v).
  std::vector<double> v = {3.0, 1.0, 2.0, 10.0};
  // Sorted, the values are 1, 2, 3, 10; rank 0.9 * 3 = 2.7 gives 3 + 0.7 * 7 = 7.9. The comparison
  // is exact, so the rounding has to match numpy's to the last bit.
  EXPECT_EQ(fk::np_percentile(v, 90.0), 7.900000000000001);
  std::vector<double> one = {5.0};
  EXPECT_EQ(fk::np_percentile(one, 90.0), 5.0);
  std::vector<double> ramp;
  for (int i = 0; i < 11; ++i) ramp.push_back(i * 0.1);
  EXPECT_EQ(fk::np_percentile(ramp, 90.0), 0.9);
  std::vector<double> m = {4.0, 1.0, 3.0, 2.0};
  EXPECT_EQ(fk::np_median(m), 2.5);
  std::vector<double> m3 = {4.0, 1.0, 3.0};
  EXPECT_EQ(fk::np_median(m3), 3.0);
}

namespace {
// Two nadir cameras 100 m up, 10 m apart.
velmora::scene::Cameras two_nadir_cameras() {
  Eigen::Matrix3d nadir;
  nadir << 1, 0, 0, 0, -1, 0, 0, 0, -1;
  return {velmora::scene::pinhole(nadir, Eigen::Vector3d(0, 0, 100), 1000, 500, 500),
          velmora::scene::pinhole(nadir, Eigen::Vector3d(10, 0, 100), 1000, 500, 500)};
}
}  // namespace

TEST(FennikGeometry, PlaneHeightFallsBackWithTooFewRays) {
  const velmora::scene::Cameras cams = two_nadir_cameras();
  // Camera 0 sees (500, 500) straight below it at x = 0. Camera 1 sees (400, 500), 100 px off
  // centre, which at focal 1000 from 100 m is 10 m back from x = 10, so x = 0 again. The rays
  // agree, and the fallback comes from their small number alone.
  std::vector<double> kp = {500, 500, 400, 500};
  fk::Keypoints feats = {fk::KeypointView::of(kp.data(), 2), fk::KeypointView::of(kp.data(), 2)};
  std::vector<fk::Track> tracks = {{{0, 0}, {1, 1}}};
  std::vector<std::string> lines;
  const fk::PlaneHeight h = fk::estimate_plane_height(
      tracks, feats, cams, {0}, [&](const std::string& s) { lines.push_back(s); });
  EXPECT_TRUE(h.fallback);
  EXPECT_EQ(h.zg, 0.0);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0],
            "  do cao mat dat: qua it quan sat de uoc luong, dung do cao mac dinh zg = 0.0 m (so "
            "voi muc cat canh)");
}

TEST(FennikGeometry, PlaneHeightDrawsAtMostThreeThousandTracks) {
  const velmora::scene::Cameras cams = two_nadir_cameras();
  std::vector<double> kp = {500, 500, 400, 500};
  fk::Keypoints feats = {fk::KeypointView::of(kp.data(), 2), fk::KeypointView::of(kp.data(), 2)};
  std::vector<std::pair<std::int64_t, std::int64_t>> asked;
  const fk::Choice choice = [&](std::int64_t n, std::int64_t size) {
    asked.emplace_back(n, size);
    // Index 0 is valid for either track count, so the fake draw can repeat it; only the requested
    // sizes are compared.
    return std::vector<std::int64_t>((size_t)size, 0);
  };
  for (size_t n : {1u, 3001u}) {
    const std::vector<fk::Track> tracks(n, fk::Track{{0, 0}, {1, 1}});
    fk::drawn_plane_height(tracks, feats, cams, choice, [](const std::string&) {});
  }
  EXPECT_EQ(asked, (std::vector<std::pair<std::int64_t, std::int64_t>>{{1, 1}, {3001, 3000}}));
}

TEST(FennikGeometry, CallersArraysMustFitTheirPoints) {
  fk::Points3 X = fk::Points3::Zero(2, 3), C = fk::Points3::Zero(1, 3);
  C(0, 2) = 100;
  // Both points lie at the origin, 100 m below the only camera, and pass; a 0 already in the mask
  // stays 0, and without a mask both come out accepted.
  EXPECT_EQ(fk::sane_points(X, C, std::optional<fk::Mask>(fk::Mask{1, 0}), 2.0), (fk::Mask{1, 0}));
  EXPECT_EQ(fk::sane_points(X, C, std::optional<fk::Mask>(), 2.0), (fk::Mask{1, 1}));
  try {
    fk::sane_points(X, C, std::optional<fk::Mask>(fk::Mask{1}), 2.0);
    ADD_FAILURE();
  } catch (const velmora::ValueError& e) {
    EXPECT_STREQ(e.what(), "valid has 1 entries for 2 points");
  }
  const std::vector<fk::Track> tracks = {{{0, 0}, {1, 0}}};
  fk::ObsErrors obs{{0.5, 0.5}, {0, 1}, {0, 0}};
  EXPECT_EQ(fk::filter_plan(tracks, fk::Mask{1}, obs, 1.0).track, (std::vector<std::int64_t>{0}));
  // Leaves two errors but a single track index, which has to raise an error instead of reading
  // past the end.
  obs.ot.pop_back();
  EXPECT_THROW(fk::filter_plan(tracks, fk::Mask{1}, obs, 1.0), velmora::IndexError);
}
