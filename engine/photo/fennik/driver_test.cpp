// The driver's plain parts: budget order, resume plan, checkpoint entries and the result
// archive's checks.
#include <gtest/gtest.h>

#include <Eigen/Core>

#include <cmath>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "base/errors.hpp"
#include "photo/fennik/archive.hpp"
#include "photo/fennik/driver_budget.hpp"
#include "photo/fennik/driver_checkpoint.hpp"
#include "photo/fennik/driver_settings.hpp"
#include "photo/fennik/settings.hpp"

using namespace velmora;
using namespace velmora::fennik;

TEST(DriverBudget, LongestFirstNoiseOnlyBreaksTies) {
  // lengths 5, 3, 5, 2; noise 0.9 puts the first 5 after the second
  BudgetCut c = budget_cut({5, 3, 5, 2}, {0.9, 0.0, 0.1, 0.99}, 2);
  EXPECT_EQ(c.order, (std::vector<size_t>{2, 0, 1, 3}));
  EXPECT_EQ(c.keep, (std::vector<size_t>{2, 0}));
  EXPECT_EQ(c.rest, (std::vector<size_t>{1, 3}));
  EXPECT_TRUE(budget_cut({2, 2}, {0.5, 0.5}, 0).keep.empty());
  EXPECT_THROW(budget_cut({2}, {}, 1), ValueError);
  EXPECT_THROW(budget_cut({2}, {0.1}, -1), ValueError);
}

TEST(DriverResume, PlanOfEachPhase) {
  ResumePlan none = resume_plan(-1);
  EXPECT_TRUE(none.ground_start);
  EXPECT_EQ(none.first_stage, 0);
  EXPECT_TRUE(none.adaptive);
  EXPECT_EQ(none.rescue_from, 0);
  ResumePlan p2 = resume_plan(2);
  EXPECT_FALSE(p2.ground_start);
  EXPECT_EQ(p2.first_stage, 3);
  EXPECT_FALSE(resume_plan(4).adaptive);
  EXPECT_EQ(resume_plan(4).rescue_from, 0);
  EXPECT_EQ(resume_plan(5).rescue_from, 1);
  EXPECT_GE(resume_plan(6).rescue_from, 2);
  EXPECT_GE(resume_plan(7).rescue_from, 2);
  for (int ph : {5, 6, 7}) EXPECT_EQ(phase_units(ph, 6), 6);
  EXPECT_EQ(resume_line(2, 6, 1234),
            "Chạy tiếp: dùng lại kết quả giải chùm đã xong (3/6 bước), 1234 điểm");
}

TEST(DriverSettings, StagesFlagsAndTag) {
  auto st = build_stages({1, 2, 3, 4});
  ASSERT_EQ(st.size(), 4u);
  EXPECT_EQ(*st[2].cap, 3);
  EXPECT_FALSE(st[3].cap.has_value());
  EXPECT_THROW(build_stages({1, 2}), IndexError);
  EXPECT_EQ(sane_tag(4.0), "sane4.0");
  EXPECT_EQ(sane_tag(0.1), "sane0.1");
  CalFlags f = cal_flags({{true, true, false}, {false, true, true}}, 1e-4);
  EXPECT_FALSE(f.uncal);
  EXPECT_TRUE(f.nodist && f.est_d);
  EXPECT_EQ(f.sig_f, 1e-4);
}

// A focal that ran off (the uncalibrated prior is 0.02) is named with its sign; one that
// held stays silent (a failed solve's NaN does not), and a calibrated prior still allows a few percent before warning.
TEST(DriverSettings, FocalDriftWarning) {
  const struct {
    double sf, sig_f;
    bool warns;
  } cases[] = {{0.29999663, 0.02, true}, {-0.12, 0.02, true},   {0.0063, 0.02, false},
               {0.0999, 0.02, false},    {0.051, 1e-4, true},   {0.04, 1e-4, false},
               {0.0, 0.0, false},        {std::nan(""), 0.02, true}};
  for (const auto& c : cases) {
    const auto w = focal_drift_line(c.sf, c.sig_f);
    EXPECT_EQ(w.has_value(), c.warns) << c.sf << " " << c.sig_f;
  }
  const auto w = focal_drift_line(0.29999663, 0.02);
  ASSERT_TRUE(w);
  EXPECT_EQ(w->rfind("  Canh bao: tieu cu sau giai chum lech +30.00% ", 0), 0u) << *w;
  EXPECT_NE(w->find("(sigma tien nghiem 2.00%)"), std::string::npos) << *w;
  EXPECT_NE(focal_drift_line(-0.12, 0.02)->find(" lech -12.00% "), std::string::npos);
}

// The block's centres against the recorded positions: the median over registered cameras
// of each offset's RMS over east, north and up in its sigmas (the height's sigma 1.5
// times, at least 0.1 m). A few cameras far off do not move it, unregistered ones do not
// count, too few registered cameras or a sigma of 0 give no figure; only positions of RTK
// grade are warned of.
TEST(DriverSettings, CentreAgreement) {
  const double r3 = std::sqrt(3.0);
  // Five cameras, sigma 0.05 m (height 0.1 m), offsets given per camera.
  auto block = [](std::vector<Eigen::Vector3d> d, std::vector<long long> nobs = {},
                  double sig = 0.05) {
    std::vector<double> dC;
    for (const auto& v : d) dC.insert(dC.end(), {v[0], v[1], v[2]});
    if (nobs.empty()) nobs.assign(d.size(), 40);
    return centre_agreement(dC, std::vector<double>(d.size(), sig), nobs, 30);
  };
  const Eigen::Vector3d x(1, 0, 0), z(0, 0, 1);
  const struct {
    const char* what;
    CentreAgreement a;
    double figure;  // NaN: none
    bool warns;
  } cases[] = {
      {"sound block", block({0.01 * x, -0.01 * x, 0.005 * x, 0.01 * z, 0.0 * x}), 0.005 / 0.05 / r3,
       false},
      {"block pulled off", block({0.1 * x, -0.08 * x, 0.09 * x, 0.2 * z, 0.07 * x}),
       0.09 / 0.05 / r3, true},
      // the height's sigma is 0.1 m, not 1.5 x 0.05: 0.08 m is 0.46 sigma
      {"height at its own sigma", block({0.08 * z, 0.08 * z, 0.08 * z}), 0.8 / r3, false},
      {"two bad records of five", block({5.0 * x, -5.0 * z, 0.0 * x, 0.01 * x, 0.01 * x}),
       0.01 / 0.05 / r3, false},
      {"unregistered cameras left out",
       block({0.01 * x, 0.01 * x, 0.01 * x, 3.0 * x, 3.0 * x}, {40, 40, 30, 29, 0}),
       0.01 / 0.05 / r3, false},
      {"too few registered", block({1.0 * x, 1.0 * x, 1.0 * x}, {40, 40, 3}), NAN, false},
      {"no sigma", block({1.0 * x, 1.0 * x, 1.0 * x}, {}, 0.0), NAN, false},
      {"plain GNSS", block({2.0 * x, -1.0 * x, 1.5 * z}, {}, 6.0), 1.0 / 6.0 / r3, false},
      // a default sigma says nothing of the receiver: no warning however far the block moved
      {"plain GNSS pulled off", block({6.0 * x, -6.0 * x, 9.0 * z}, {}, 6.0), 1.0 / r3, false},
      {"RTK float", block({0.6 * x, -0.6 * x, 0.9 * z}, {}, 0.5), 0.6 / 0.5 / r3, false},
  };
  for (const auto& c : cases) {
    if (std::isnan(c.figure))
      EXPECT_TRUE(std::isnan(c.a.figure)) << c.what;
    else
      EXPECT_NEAR(c.a.figure, c.figure, 1e-12) << c.what;
    EXPECT_EQ(centre_agreement_line(c.a).has_value(), c.warns) << c.what;
  }
  const CentreAgreement a = cases[1].a;
  EXPECT_EQ(a.cams, 5);
  EXPECT_DOUBLE_EQ(a.offset_m, 0.09);
  EXPECT_DOUBLE_EQ(a.sigma, 0.05);
  const auto w = centre_agreement_line(a);
  ASSERT_TRUE(w);
  EXPECT_EQ(w->rfind("  Canh bao: tam camera sau giai chum lech khoi vi tri ghi trung vi 0.09 m = "
                     "1.0 sigma (sigma vi tri 0.050 m, nguong 0.5 sigma, 5 anh); tieu cu hoac ong "
                     "kinh ghi trong anh co the sai",
                     0),
            0u)
      << *w;
  EXPECT_THROW(centre_agreement({0.0, 0.0}, {0.05}, {40}, 30), ValueError);
  EXPECT_THROW(centre_agreement({0.0, 0.0, 0.0}, {0.05}, {}, 30), ValueError);
}

TEST(DriverCheckpoint, EntriesRoundTripAndFaults) {
  BaCheckpoint c;
  c.key = "k";
  c.phase = 4;
  c.cam = CamParams::Zero(2, 6);
  c.cam(1, 4) = 0.5;
  c.sf = 0.01;
  c.k = {0.1, 0.2};
  c.tracks = {{{0, 3}, {1, 4}}, {{1, 0}, {0, 9}, {1, 1}}};
  c.rng = "{}";
  c.thr_a = 2.0;
  c.has_pnp = true;
  c.pnp = {{1, 35, 0.8}};
  NpzArchive z = ba_entries(c);
  auto back = ba_from_entries(z, "k", 2);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->tracks, c.tracks);
  EXPECT_EQ(back->cam(1, 4), 0.5);
  EXPECT_EQ(*back->thr_a, 2.0);
  EXPECT_FALSE(back->pts);
  ASSERT_EQ(back->pnp.size(), 1u);
  EXPECT_EQ(back->pnp[0].n, 35);
  EXPECT_FALSE(ba_from_entries(z, "other"));
  EXPECT_FALSE(ba_from_entries(z, "k", 3));  // another camera count
  NpzArchive cut(z.begin(), z.begin() + 5);  // without lens, obs, rng
  EXPECT_FALSE(ba_from_entries(cut, "k"));
}

TEST(DriverArchive, ResultChecks) {
  ResultInput in;
  scene::Camera cam;
  cam.path = "/a.jpg";
  cam.K << 1000, 0, 10, 0, 1000, 20, 0, 0, 1;
  in.cams = {cam, cam};
  in.cam = CamParams::Zero(2, 6);
  in.pts = PointRows::Zero(3, 3);
  in.track_lens = {2, 2, 3};
  in.err = {1.0, 3.0};
  in.oc = {1, 1};
  in.k = {0, 0, 0, 0};
  Result r = build_result(in);
  EXPECT_EQ(r.nobs, (std::vector<long long>{0, 2}));
  EXPECT_TRUE(std::isnan(r.err_cam[0]));
  EXPECT_EQ(r.err_cam[1], 2.0);
  EXPECT_EQ(r.err_rms, std::sqrt(5.0));
  NpzArchive a = result_archive(r);
  EXPECT_NO_THROW(check_result_archive(a));
  NpzArchive swapped = a;
  std::swap(swapped[0], swapped[1]);
  EXPECT_THROW(check_result_archive(swapped), ValueError);
  NpzArchive wrong = a;
  wrong[20].second = NpyArray::from(std::vector<std::int16_t>{2, 2});  // neither m nor 0 views
  EXPECT_THROW(check_result_archive(wrong), ValueError);
  EXPECT_EQ(archive_target("ket_qua"), "ket_qua.npz");
  EXPECT_EQ(archive_target("a.npz"), "a.npz");
  EXPECT_EQ(archive_target("a.NPZ"), "a.NPZ.npz");
}

namespace {

// Three cameras 10 m apart at 50 m, two points, five observations of the last solve.
ResultInput three_cams() {
  ResultInput in;
  for (int i = 0; i < 3; ++i) {
    scene::Camera c;
    c.path = "/d/" + std::string(1, (char)('a' + i)) + ".jpg";
    c.K << 1000, 0, 500, 0, 1000, 400, 0, 0, 1;
    c.R = Eigen::Vector3d(1, -1, -1).asDiagonal();
    c.C = Eigen::Vector3d(10.0 * i, 0, 50);
    c.sigma = 0.05;
    in.cams.push_back(c);
  }
  in.cam = CamParams::Zero(3, 6);
  in.k = {0, 0, 0, 0};
  in.pts = PointRows(2, 3);
  in.pts << 1, 2, 3, 4, 5, 6;
  in.track_lens = {2, 3};
  in.err = {0.5, 1.0, 0.2, 0.4, 0.6};
  in.oc = {0, 1, 0, 1, 2};
  in.n_ba = 2;
  in.origin = {500000.04, 1200000.06};
  in.epsg = 32648;
  return in;
}

}  // namespace

TEST(DriverArchive, ResultFiguresPosesAndHeightShift) {
  ResultInput in = three_cams();
  in.cam(1, 2) = M_PI / 2;
  in.cam.row(2).tail<3>() << 1, 2, 3;
  in.sf = 0.01;
  in.pnp = {{2, 40, 0.7}};
  in.thr_a = 2.5;
  in.zshift = 12.5;
  in.lidar_json = "{\"z_shift\": 12.5}";
  const Result r = build_result(in);
  EXPECT_EQ(r.nobs, (std::vector<long long>{2, 2, 40}));
  // camera 2 has one bundle observation, fewer than REG_MIN_OBS: the resection's figures
  EXPECT_DOUBLE_EQ(r.err_cam[0], 0.35);
  EXPECT_DOUBLE_EQ(r.err_cam[1], 0.7);
  EXPECT_DOUBLE_EQ(r.err_cam[2], 0.7);
  // R of camera 1: a quarter turn about the vertical applied to R0
  const double R1[9] = {0, 1, 0, 1, 0, 0, 0, 0, -1};
  for (int j = 0; j < 9; ++j) EXPECT_NEAR(r.scene.cameras[1].R(j / 3, j % 3), R1[j], 1e-12) << j;
  EXPECT_NEAR(r.dw[3 + 2], 90.0, 1e-12);
  EXPECT_EQ(r.scene.cameras[2].C, Eigen::Vector3d(21.0, 2.0, 65.5));
  EXPECT_EQ(std::vector<double>(r.dC.begin() + 6, r.dC.end()),
            (std::vector<double>{1, 2, 3}));  // no shift
  for (const scene::Camera& c : r.scene.cameras) EXPECT_DOUBLE_EQ(c.f, 1010.0);
  EXPECT_EQ(r.scene.cameras[0].K(0, 0), 1000.0);
  EXPECT_EQ(r.scene.points(0, 2), 15.5);
  EXPECT_EQ(r.scene.points(1, 2), 18.5);
  EXPECT_EQ(r.pt_views, (std::vector<std::int16_t>{2, 3}));
  EXPECT_EQ(r.thr_adaptive, 2.5);
  EXPECT_DOUBLE_EQ(r.err_rms, std::sqrt((0.25 + 1 + 0.04 + 0.16 + 0.36) / 5));
  EXPECT_EQ(r.err_med, 0.5);
  EXPECT_EQ(r.lidar_ctl_json, in.lidar_json);
  EXPECT_EQ(r.scene.cameras[1].path, "/d/b.jpg");

  // What a result dictionary holds beside the archive's arrays, in its order and kinds.
  const Facts fig = result_figures(r);
  std::vector<std::string> keys;
  for (const auto& kv : fig.items()) keys.push_back(kv.first);
  EXPECT_EQ(keys, (std::vector<std::string>{"epsg", "paths", "sf", "uncalibrated", "n_tracks_ba",
                                            "n_points", "thr_adaptive", "err_rms", "err_med",
                                            "drimble_ba_dz"}));
  EXPECT_EQ(std::get<std::vector<std::string>>(fig.items()[1].second).at(1), "/d/b.jpg");
  EXPECT_EQ(std::get<double>(fig.items()[2].second), 0.01);
  EXPECT_EQ(std::get<bool>(fig.items()[3].second), r.uncalibrated);
  EXPECT_EQ(std::get<long long>(fig.items()[5].second), r.n_points);
  EXPECT_EQ(std::get<double>(fig.items()[6].second), 2.5);
}

TEST(DriverArchive, ResultEdgeCases) {
  // No observation and no resection: 0 and NaN; a resected camera with 30 bundle
  // observations keeps the bundle's figures; tracks and points of different counts
  // give no per-point view counts.
  ResultInput in = three_cams();
  in.err.assign(30, 0.25);
  in.err.push_back(0.9);
  in.oc.assign(30, 0);
  in.oc.push_back(1);
  in.pnp = {{0, 99, 5.0}};
  in.track_lens = {2};
  Result r = build_result(in);
  EXPECT_EQ(r.nobs, (std::vector<long long>{30, 1, 0}));
  EXPECT_EQ(r.err_cam[0], 0.25);
  EXPECT_TRUE(std::isnan(r.err_cam[2]));
  EXPECT_TRUE(r.pt_views.empty());
  EXPECT_EQ(r.n_points, 2);
  EXPECT_EQ(r.thr_adaptive, 0.0);
  EXPECT_EQ(r.lidar_ctl_json, "");
  // control points without a summary, then a summary without and with a height offset
  in = three_cams();
  in.prep_names = std::vector<std::string>{"G1", "G22"};
  r = build_result(in);
  EXPECT_EQ(r.drimble_ba_names, (std::vector<std::string>{"G1", "G22"}));
  EXPECT_TRUE(r.drimble_ba_shift.empty());
  in.gba = ControlFit{{0.02}, std::nullopt};
  r = build_result(in);
  EXPECT_EQ(r.drimble_ba_shift, (std::vector<double>{0.02}));
  EXPECT_EQ(r.drimble_ba_dz, 0.0);
  in.gba->dz = 1.5;
  EXPECT_EQ(build_result(in).drimble_ba_dz, 1.5);
}

TEST(DriverSettings, CalibrationFlagsOfTheMetadata) {
  struct Case {
    std::vector<CamCalib> cams;
    bool uncal, nodist, est_d;
    double sig_f;
  };
  // {calibrated, lens data, declared unknown, corrected by the maker}
  const Case cases[] = {
      {{{true, true, false, false}, {false, true, false, false}}, false, false, false, 1e-4},
      {{{true, true, false, false}, {false, false, false, false}},
       true,
       true,
       true,
       0.02},  // neither calibrated nor lens data
      {{{false, true, false, false}}, false, false, false, 1e-4},  // lens data stand in
      {{{true, true, false, false}, {true, false, true, false}},
       false,
       true,
       true,
       1e-4},  // lens terms declared undetermined
      {{{true, true, false, false}, {true, false, false, false}},
       false,
       true,
       true,
       1e-4},  // a calibrated focal without lens data: distortion estimated, focal held
      {{{true, false, false, true}, {true, true, false, false}},
       false,
       false,
       false,
       1e-4},  // pixels already corrected by the maker
  };
  for (const Case& c : cases) {
    const CalFlags f = cal_flags(c.cams, 1e-4);
    EXPECT_EQ(f.uncal, c.uncal);
    EXPECT_EQ(f.nodist, c.nodist);
    EXPECT_EQ(f.est_d, c.est_d);
    EXPECT_EQ(f.sig_f, c.sig_f);
  }
}

TEST(DriverSettings, CheckRefusesWhatNoStepCanUse) {
  EXPECT_NO_THROW(Settings{}.Check());
  Settings ok;
  ok.MATCH_SAVE_S = 0.0;  // save after every pair
  ok.RESCUE_PASSES = 0;
  EXPECT_NO_THROW(ok.Check());
  for (int which = 0; which < 8; ++which) {
    Settings s;
    if (which == 0) s.FOCAL_SIGMA = 0.0;
    if (which == 1) s.FOCAL_SIGMA_CAL = std::nan("");
    if (which == 2) s.LSMR_TOL = -1e-6;
    if (which == 3) s.SANE_FAR = INFINITY;
    if (which == 4) s.RESCUE_PASSES = -1;
    if (which == 5) s.BA_STEPS = 0;
    if (which == 6) s.BA_CK = "../giai_chum.npz";
    if (which == 7) s.BA_CK = "";
    EXPECT_THROW(s.Check(), ValueError) << which;
  }
}

TEST(DriverCheckpoint, PartsByNameAndTheirRules) {
  EXPECT_EQ(ba_part_kind("n_ba"), BaPartKind::Int);
  EXPECT_EQ(ba_part_kind("pts"), BaPartKind::Rows);
  EXPECT_EQ(ba_part_kind("pnp_e"), BaPartKind::Doubles);
  try {
    ba_part_kind("bogus");
    FAIL() << "an unknown part was taken";
  } catch (const TypeError& e) {
    EXPECT_STREQ(e.what(), "_ba_save: unknown checkpoint entry 'bogus'");
  }

  auto doubles = [](std::vector<double> v) {
    BaPart p;
    p.doubles = std::move(v);
    return p;
  };
  auto ints = [](std::vector<long long> v) {
    BaPart p;
    p.ints = std::move(v);
    return p;
  };
  BaPart pts;
  pts.rows = PointRows::Ones(2, 3);
  BaPart n_ba;
  n_ba.i = 3;
  BaCheckpoint c;
  set_ba_parts(c, {{"n_ba", n_ba},
                   {"pts", pts},
                   {"err", doubles({0.5, 1.0})},
                   {"oc", ints({0, 1})},
                   {"op", ints({0, 1})},
                   {"pnp_i", ints({2})},
                   {"pnp_n", ints({40})},
                   {"pnp_e", doubles({0.7})}});
  EXPECT_EQ(*c.n_ba, 3);
  ASSERT_TRUE(c.pts);
  EXPECT_EQ(c.pts->rows(), 2);
  EXPECT_EQ(c.op, (std::vector<long long>{0, 1}));
  EXPECT_FALSE(c.thr_a);
  ASSERT_TRUE(c.has_pnp);
  ASSERT_EQ(c.pnp.size(), 1u);
  EXPECT_EQ(c.pnp[0].cam, 2);
  EXPECT_EQ(c.pnp[0].n, 40);
  EXPECT_EQ(c.pnp[0].e, 0.7);

  // An empty resection list stands without its companions; a filled one needs them.
  BaCheckpoint e;
  set_ba_parts(e, {{"pnp_i", ints({})}});
  EXPECT_TRUE(e.has_pnp);
  EXPECT_TRUE(e.pnp.empty());
  const std::vector<std::pair<std::map<std::string, BaPart>, const char*>> faults = {
      {{{"pts", pts}, {"err", doubles({})}, {"oc", ints({})}},
       "_ba_save: points are stored with err, oc and op"},
      {{{"pnp_i", ints({1})}, {"pnp_n", ints({30})}},
       "_ba_save: pnp_i, pnp_n and pnp_e differ in length"},
      {{{"pnp_i", ints({1})}, {"pnp_n", ints({30, 31})}, {"pnp_e", doubles({0.1})}},
       "_ba_save: pnp_i, pnp_n and pnp_e differ in length"},
  };
  for (const auto& [parts, text] : faults) {
    BaCheckpoint f;
    try {
      set_ba_parts(f, parts);
      ADD_FAILURE() << "taken: " << text;
    } catch (const ValueError& err) {
      EXPECT_STREQ(err.what(), text);
    }
  }
}

TEST(DriverArchive, HowAHostsValuesBecomeEntries) {
  using C = EntryConversion;
  struct Case {
    const char* entry;
    char kind;
    size_t size;
    C::How how;
    const char* dtype;
  };
  auto at = [](const char* key) {
    for (size_t i = 0; i < kResultKeys.size(); ++i)
      if (std::string(kResultKeys[i]) == key) return i;
    return kResultKeys.size();
  };
  // Numbers of any kind go to numpy's cast (which refuses what crosses kinds); texts stay.
  const std::vector<Case> cases = {
      {"nobs", 'f', 3, C::Cast, "<i8"},         {"pt_views", 'i', 2, C::Cast, "<i2"},
      {"uncalibrated", 'b', 1, C::Cast, "|b1"}, {"err", 'U', 1, C::Cast, "<f8"},
      {"paths", 'U', 3, C::AsIs, ""},           {"paths", 'f', 0, C::EmptyText, "<U1"},
      {"lidar_ctl_json", 'U', 1, C::AsIs, ""},  {"drimble_ba_names", 'b', 0, C::EmptyText, "<U1"},
  };
  for (const Case& c : cases) {
    const C got = result_entry_conversion(at(c.entry), c.kind, c.size, false);
    EXPECT_EQ(got.how, c.how) << c.entry << " " << c.kind;
    EXPECT_EQ(got.dtype, c.dtype) << c.entry << " " << c.kind;
  }
  try {
    result_entry_conversion(at("paths"), 'f', 3, false);
    ADD_FAILURE() << "numbers taken as text";
  } catch (const TypeError& e) {
    EXPECT_STREQ(e.what(), "reconstruction entry 'paths' must hold text");
  }
  for (const char* key : {"paths", "X"}) {
    try {
      result_entry_conversion(at(key), 'O', 0, true);
      ADD_FAILURE() << "objects taken for " << key;
    } catch (const ValueError& e) {
      EXPECT_EQ(std::string(e.what()),
                std::string("reconstruction entry '") + key +
                    "' holds Python objects; archives keep plain arrays only");
    }
  }
  // numpy's same-kind rule, decided here: upwards or within a kind only; an entry that
  // already has its element type is taken as it is.
  struct Kinded {
    const char* entry;
    char kind;
    const char* name;
    C::How how;
  };
  for (const Kinded& c : std::vector<Kinded>{{"nobs", 'i', "int64", C::AsIs},
                                             {"nobs", 'u', "uint8", C::Cast},
                                             {"nobs", 'b', "bool", C::Cast},
                                             {"pt_views", 'i', "int64", C::Cast},
                                             {"err", 'f', "float32", C::Cast},
                                             {"err", 'f', ">f8", C::Cast},
                                             {"err", 'i', "int32", C::Cast},
                                             {"uncalibrated", 'b', "bool", C::AsIs},
                                             {"paths", 'U', "<U3", C::AsIs}}) {
    EXPECT_EQ(result_entry_conversion(at(c.entry), c.kind, c.name, 3, false).how, c.how)
        << c.entry << " " << c.name;
  }
  struct Refused {
    const char* entry;
    char kind;
    const char* name;
    const char* text;
  };
  try {
    result_entry_conversion(at("uncalibrated"), 'i', "int64", 1, false, true);
    ADD_FAILURE() << "an integer taken as a flag";
  } catch (const TypeError& e) {
    EXPECT_STREQ(e.what(),
                 "Cannot cast scalar from dtype('int64') to dtype('bool') according to the rule "
                 "'same_kind'");
  }
  for (const Refused& c : std::vector<Refused>{
           {"nobs", 'f', "float64",
            "Cannot cast array data from dtype('float64') to dtype('int64') according to the "
            "rule 'same_kind'"},
           {"uncalibrated", 'i', "int64",
            "Cannot cast array data from dtype('int64') to dtype('bool') according to the rule "
            "'same_kind'"},
           {"err", 'c', "complex128",
            "Cannot cast array data from dtype('complex128') to dtype('float64') according to "
            "the rule 'same_kind'"},
           {"err", 'U', "<U3",
            "Cannot cast array data from dtype('<U3') to dtype('float64') according to the rule "
            "'same_kind'"}}) {
    try {
      result_entry_conversion(at(c.entry), c.kind, c.name, 3, false);
      ADD_FAILURE() << c.name << " cast into " << c.entry;
    } catch (const TypeError& e) {
      EXPECT_STREQ(e.what(), c.text);
    }
  }
  EXPECT_NO_THROW(check_result_size(27));
  try {
    check_result_size(26);
    ADD_FAILURE() << "a short reconstruction taken";
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "a reconstruction holds 27 entries, not 26");
  }
}
