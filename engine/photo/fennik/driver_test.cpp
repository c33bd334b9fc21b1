// The driver's plain parts: budget order, resume plan, checkpoint entries and the result
// archive's checks.
#include <gtest/gtest.h>

#include <cmath>

#include "base/errors.hpp"
#include "photo/fennik/archive.hpp"
#include "photo/fennik/driver_budget.hpp"
#include "photo/fennik/driver_checkpoint.hpp"
#include "photo/fennik/driver_settings.hpp"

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
  EXPECT_EQ(resume_line(2, 6, 1234), "Chạy tiếp: dùng lại kết quả giải chùm đã xong (3/6 bước), 1234 điểm");
}

TEST(DriverSettings, StagesFlagsAndTag) {
  auto st = build_stages({1, 2, 3, 4});
  ASSERT_EQ(st.size(), 4u);
  EXPECT_EQ(*st[2].cap, 3);
  EXPECT_FALSE(st[3].cap.has_value());
  EXPECT_THROW(build_stages({1, 2}), IndexError);
  EXPECT_EQ(sane_tag(4.0), "sane4.0");
  EXPECT_EQ(sane_tag(0.1), "sane0.1");
  CalFlags f = cal_flags({{true, false, false}, {false, true, true}}, 1e-4);
  EXPECT_FALSE(f.uncal);
  EXPECT_TRUE(f.nodist && f.est_d);
  EXPECT_EQ(f.sig_f, 1e-4);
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
  NpzArchive cut(z.begin(), z.begin() + 5);   // without lens, obs, rng
  EXPECT_FALSE(ba_from_entries(cut, "k"));
}

TEST(DriverArchive, ResultChecks) {
  ResultInput in;
  Cam cam;
  cam.path = "/a.jpg";
  cam.K << 1000, 0, 10, 0, 1000, 20, 0, 0, 1;
  in.cams = {cam, cam};
  in.cam = CamParams::Zero(2, 6);
  in.pts = PointRows::Zero(3, 3);
  in.track_lens = {2, 2, 3};
  in.err = {1.0, 3.0};
  in.oc = {1, 1};
  in.k = {0, 0, 0, 0};
  Reconstruction r = build_result(in);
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
