// Height control of a run: keys, the per-solve control, the closing report and its JSON.
#include <gtest/gtest.h>

#include <cmath>

#include "photo/fennik/driver_lidar.hpp"

using namespace velmora;
using namespace velmora::fennik;

namespace {
std::vector<Track> tracks_of(int n) {
  std::vector<Track> t;
  for (int i = 0; i < n; ++i) t.push_back({{i % 7, i}, {(i + 1) % 7, i + 1000}});
  return t;
}
HeightSelection selection(int n) {
  HeightSelection s;
  for (int i = 0; i < n; ++i) s.use.push_back(i), s.z_use.push_back(10.0 + i);
  s.hold = {n}, s.z_hold = {99.0};
  s.n_stable = n + 1, s.n_in = n + 5;
  s.before = {{"median", 0.5}, {"nmad_raw", 0.04}, {"tilt", 0.1}, {"bearing", -12.0}};
  return s;
}
}  // namespace

TEST(DriverLidar, SelectionNeedsFiftyPointsAndALaterDuplicateWins) {
  std::vector<std::string> lines;
  Progress p = [&](const std::string& l) { lines.push_back(l); };
  std::vector<Track> trs = tracks_of(60);
  EXPECT_FALSE(lidar_control(selection(49), trs, 0.15, 12.0, p));
  EXPECT_EQ(lines.back(),
            "  It diem phang on dinh trung voi LiDAR (50 / 54 sau loc): bo qua rang buoc LiDAR");
  HeightSelection s = selection(50);
  s.use.push_back(3), s.z_use.push_back(-1.0);  // the same track again
  auto c = lidar_control(s, trs, 0.5, 12.0, p);
  ASSERT_TRUE(c);
  EXPECT_EQ(lines.back(),
            "  Truoc khi ep LiDAR (tren diem dung): lech cao +0.50 m, NMAD 4 cm, mat nghieng 0.10 "
            "m / 100 m (huong -12 do)");
  EXPECT_EQ(c->use.size(), 50u);
  EXPECT_EQ(c->use.at(trk_key(trs[3])), -1.0);
  EXPECT_EQ(c->hold.at(trk_key(trs[50])), 99.0);
  EXPECT_EQ(c->sig, 0.5);
}

TEST(DriverLidar, ASolveWithTooFewControlledPointsSaysSo) {
  std::vector<std::string> lines;
  Progress p = [&](const std::string& l) { lines.push_back(l); };
  std::vector<Track> trs = tracks_of(60);
  auto c = lidar_control(selection(55), trs, 0.15, 0.0, p);
  lines.clear();
  // re-ordered and filtered: positions follow the solve's own list
  std::vector<Track> solve(trs.rbegin(), trs.rend());
  auto h = lidar_hctl(&*c, solve, p);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->idx.size(), 55u);
  EXPECT_EQ(h->idx.front(), 5);
  EXPECT_EQ(h->z.front(), 10.0 + 54);
  EXPECT_TRUE(lines.empty());
  solve.resize(40);
  EXPECT_FALSE(lidar_hctl(&*c, solve, p));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("35 diem"), std::string::npos);
  EXPECT_FALSE(lidar_hctl(nullptr, trs, p));
}

TEST(DriverLidar, ReportUsesThisRunsShiftAndWritesStrictJson) {
  std::vector<std::string> lines;
  Progress p = [&](const std::string& l) { lines.push_back(l); };
  std::vector<Track> trs = tracks_of(60);
  auto c = lidar_control(selection(55), trs, 0.15, 30.0, p);
  std::vector<double> pts(60 * 3, 1.0);
  std::vector<double> seen_dz;
  HeightCheck check = [&](const std::vector<double>&, long long n,
                          const std::vector<long long>& idx, const std::vector<double>&,
                          double dz) {
    EXPECT_EQ(n, 60);
    seen_dz.push_back(dz);
    nlohmann::ordered_json j = {{"n", (long long)idx.size()},
                                {"median", 0.01},
                                {"nmad", std::nan("")},
                                {"rmse", 0.02},
                                {"tilt", nullptr}};
    return j;
  };
  // no solve of this run carried height control: no shift of its own, whatever an
  // earlier run left behind
  LidarReport r = lidar_report(*c, trs, pts, 60, std::nullopt, check, p);
  EXPECT_EQ(r.z_shift, 30.0);
  EXPECT_EQ(r.report["dz"].get<double>(), 0.0);
  EXPECT_EQ(seen_dz, (std::vector<double>{0.0, 0.0}));
  EXPECT_EQ(lines.back(),
            "  Kiem tra LiDAR tren 1 diem KHONG dung de giai: lech +1 cm, NMAD nan cm, RMSE 2 cm");
  r = lidar_report(*c, trs, pts, 60, 2.5, check, p);
  EXPECT_EQ(r.z_shift, 27.5);
  const std::string js = lidar_json(r.report);
  EXPECT_EQ(js.find("NaN"), std::string::npos);
  EXPECT_NE(js.find("\"nmad\": null"), std::string::npos);
  EXPECT_EQ(
      js.substr(0, 60).find("{\"datum\": 30.0, \"dz\": 2.5, \"z_shift\": 27.5, \"n_use\": 55"), 0u);
  // a point count that does not match the tracks: no check entries
  r = lidar_report(*c, trs, pts, 59, 2.5, check, p);
  EXPECT_FALSE(r.report.contains("use"));
}
