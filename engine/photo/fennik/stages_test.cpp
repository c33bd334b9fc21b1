// The staged robust adjustment on a synthetic block with gross outliers.
#include <gtest/gtest.h>

#include <set>

#include "base/errors.hpp"
#include "photo/fennik/solve_scene_test.hpp"
#include "photo/fennik/stages.hpp"
#include "photo/fennik/two_view.hpp"

using namespace velmora;
using namespace velmora::fennik;
using namespace velmora::fennik::testing;

namespace {

std::set<std::pair<int, int>> observations(const std::vector<Track>& tracks) {
  std::set<std::pair<int, int>> o;
  for (const Track& t : tracks)
    for (const Obs& x : t) o.insert(x);
  return o;
}

}  // namespace

TEST(StagedAdjustment, RemovesOutliersAndConverges) {
  SceneSpec sp;
  sp.outlier_frac = 0.03;
  Scene sc = make_scene(sp);
  sc.s.stages = test_stages(400);  // the first stage solves on a subset
  const size_t n0 = sc.s.tracks.size();
  ASSERT_GT(sc.outliers.size(), 50u);
  staged_adjustment(sc.s);
  RunState& s = sc.s;

  // Lines: the ground-height estimate, then the four stage lines in order.
  std::vector<std::string> stage_lines;
  for (const std::string& l : sc.lines)
    if (l.rfind("giai doan ", 0) == 0) stage_lines.push_back(l);
  ASSERT_EQ(stage_lines.size(), 4u);
  const char* heads[] = {"giai doan 1: nguong 250px -> ", "giai doan 2: nguong 40px -> ",
                         "giai doan 3: nguong 8px -> ", "giai doan 4: nguong 3px -> "};
  for (int i = 0; i < 4; ++i) EXPECT_EQ(stage_lines[i].rfind(heads[i], 0), 0u) << stage_lines[i];
  EXPECT_EQ(stage_lines[3], stage_line(3, 3.0, s.tracks.size()));
  EXPECT_NE(sc.lines.front().rfind("giai doan", 0), 0u);  // the plane line comes first
  EXPECT_EQ(sc.phases, (std::vector<int>{0, 1, 2, 3}));
  // Draws: the plane sample, then the subset of stage 0 (cap 400 of more tracks).
  ASSERT_EQ(sc.draws.size(), 2u);
  EXPECT_EQ(sc.draws[0],
            std::make_pair((std::int64_t)n0, (std::int64_t)std::min<size_t>(n0, 3000)));
  EXPECT_EQ(sc.draws[1].second, 400);

  // The model: every gross outlier gone, the rest at the noise level, tracks and points
  // paired row for row.
  // A junk observation of a point seen twice can be consistent with a wrong depth, so
  // only outliers left in tracks of three or more views count against the filter.
  std::vector<Track> multi;
  for (const Track& t : s.tracks)
    if (t.size() >= 3) multi.push_back(t);
  const auto kept = observations(multi);
  for (const auto& o : sc.outliers) EXPECT_FALSE(kept.count(o)) << o.first << " " << o.second;
  EXPECT_GT(multi.size(), s.tracks.size() / 2);
  ASSERT_TRUE(s.pts.has_value());
  EXPECT_EQ((size_t)s.pts->rows(), s.tracks.size());
  EXPECT_EQ((size_t)s.n_ba, s.tracks.size());
  EXPECT_GT(s.tracks.size(), n0 * 8 / 10);
  std::vector<double> e = s.err;
  EXPECT_LT(np_median(e), 0.5);
  EXPECT_EQ(s.err.size(), s.oc_last.size());
  EXPECT_EQ(s.err.size(), s.op.size());
  // Centres within the GPS noise of the truth.
  for (size_t i = 0; i < s.n_cams(); ++i) EXPECT_LT((sc.centre(i) - sc.Ct[i]).norm(), 1.5) << i;
}

TEST(StagedAdjustment, ResumeSkipsFinishedStages) {
  Scene sc = make_scene(SceneSpec{});
  set_solved(sc, sc.s.tracks0, sc.Xt, {});
  sc.s.done_ph = 1;
  staged_adjustment(sc.s);
  // No plane start, no draw, stages 3 and 4 only.
  EXPECT_TRUE(sc.draws.empty());
  ASSERT_FALSE(sc.lines.empty());
  EXPECT_EQ(sc.lines.front().rfind("giai doan 3: nguong 8px -> ", 0), 0u) << sc.lines.front();
  EXPECT_EQ(sc.count_prefix("giai doan "), 2u);
  EXPECT_EQ(sc.phases, (std::vector<int>{2, 3}));

  // Everything done: nothing runs and n_ba stays as restored.
  Scene sc2 = make_scene(SceneSpec{});
  sc2.s.done_ph = 3;
  sc2.s.n_ba = 17;
  staged_adjustment(sc2.s);
  EXPECT_TRUE(sc2.lines.empty());
  EXPECT_TRUE(sc2.phases.empty());
  EXPECT_EQ(sc2.s.n_ba, 17);
}

TEST(StagedAdjustment, TooFewPointsEndsTheRunAfterTheStageLine) {
  SceneSpec sp;
  sp.npts = 45;
  Scene sc = make_scene(sp);
  sc.s.explain_failure = [] { return std::string("\nwhy."); };
  try {
    staged_adjustment(sc.s);
    FAIL() << "expected a runtime error";
  } catch (const RuntimeError& e) {
    EXPECT_EQ(std::string(e.what()),
              "Qua it diem sau loc; anh co the khong du chong lap hoac khong du dac trung.\nwhy.");
  }
  EXPECT_TRUE(sc.saw("giai doan 1: nguong 250px -> "));
  EXPECT_TRUE(sc.phases.empty());
}

TEST(StagedAdjustment, SolveKeywordsPerStage) {
  // A stand-in solver records the keywords; the model stays where it is.
  Scene sc = make_scene(SceneSpec{});
  set_solved(sc, sc.s.tracks0, sc.Xt, {});
  sc.s.est_d = true;
  sc.s.settings.BA_EXACT = false;
  sc.s.prep = ControlConstraints{};
  sc.s.stages = test_stages(100000);  // a cap above the track count: a full solve
  struct Call {
    int nfev;
    std::string loss;
    bool est_k, exact, drimble;
    size_t n;
  };
  std::vector<Call> calls;
  sc.s.bundle = [&](const std::vector<scene::Camera>&, const std::vector<ImageFeatures>&,
                    const std::vector<Track>& tr, const Points3& X0, const BundleOptions& o) {
    calls.push_back({o.max_nfev, o.loss, o.est_k, o.exact, o.drimble != nullptr, tr.size()});
    return unmoved_solve(sc.s.cam, tr, X0, 0.3);
  };
  staged_adjustment(sc.s);
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[0].loss, "linear");
  EXPECT_FALSE(calls[0].est_k);  // distortion from stage 1 on
  for (int i = 1; i < 4; ++i) EXPECT_TRUE(calls[i].est_k);
  // Control points and the exact path only in the last stage (BA_EXACT off: because of
  // the control points).
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(calls[i].exact || calls[i].drimble) << i;
  EXPECT_TRUE(calls[3].exact && calls[3].drimble);
  // No subset drawn: the cap is above the count; only the plane sample is drawn.
  EXPECT_EQ(sc.draws.size(), 1u);
  EXPECT_EQ(calls[3].n, sc.s.tracks.size());
  EXPECT_EQ((size_t)sc.s.n_ba, sc.s.tracks.size());
  EXPECT_EQ(sc.s.k.size(), 4u);
}

TEST(StagedAdjustment, StageLineNumbers) {
  EXPECT_EQ(stage_line(0, 250.0, 812), "giai doan 1: nguong 250px -> 812 diem");
  EXPECT_EQ(stage_line(3, 3.0, 50), "giai doan 4: nguong 3px -> 50 diem");
  EXPECT_EQ(stage_line(1, 2.5, 0), "giai doan 2: nguong 2px -> 0 diem");  // halves to even
}

TEST(StagedAdjustment, LastStageCountsDecideLidarAndFailure) {
  // Resumed after stage 2, so only the last stage runs, on exactly n good tracks.
  struct Case {
    size_t n;
    bool fails, selects;
  } cases[] = {{49, true, false}, {50, false, false}, {199, false, false}, {200, false, true}};
  for (const Case& c : cases) {
    Scene sc = make_scene(SceneSpec{});
    std::vector<Track> tr(sc.s.tracks0.begin(), sc.s.tracks0.begin() + (long)c.n);
    set_solved(sc, tr, sc.Xt.topRows((Eigen::Index)c.n), {});
    RunState& s = sc.s;
    s.done_ph = 2;
    s.use_lidar = true;
    s.settings.BA_EXACT = false;
    int selected = 0;
    size_t hctl_tracks = 0;
    s.lidar_select = [&](const std::vector<Track>& t, const Points3& X) {
      ++selected;
      EXPECT_EQ((size_t)X.rows(), t.size());
      return true;
    };
    s.lidar_hctl = [&](const std::vector<Track>& t) {
      hctl_tracks = t.size();
      HeightControl h;
      h.idx = {0};
      h.z = {0.0};
      return std::optional<HeightControl>(h);
    };
    bool exact = false, has_hctl = false;
    s.bundle = [&](const std::vector<scene::Camera>&, const std::vector<ImageFeatures>&,
                   const std::vector<Track>& t, const Points3& X0, const BundleOptions& o) {
      exact = o.exact;
      has_hctl = o.hctl != nullptr;
      return unmoved_solve(s.cam, t, X0, 0.3);
    };
    if (c.fails) {
      EXPECT_THROW(staged_adjustment(s), RuntimeError) << c.n;
      EXPECT_TRUE(sc.phases.empty());
      continue;
    }
    staged_adjustment(s);
    EXPECT_EQ(s.tracks.size(), c.n);
    EXPECT_EQ(selected, c.selects ? 1 : 0) << c.n;
    EXPECT_EQ(s.ctl, c.selects);
    // A selection switches the exact path on and feeds the height control of the solve.
    EXPECT_EQ(exact, c.selects);
    EXPECT_EQ(has_hctl, c.selects);
    if (c.selects) EXPECT_EQ(hctl_tracks, c.n);
    EXPECT_EQ(sc.phases, (std::vector<int>{3}));
  }
}

TEST(StagedAdjustment, FocalThatRunsOffFromTheFirstStageIsSolvedAgainHeld) {
  // A stand-in solver: the first stage's focal ends at `first` unless it is held (then
  // at 0.001), the later stages at `end` on the first pass and at 0.002 on a second one.
  struct Case {
    double sig_f, first, end;
    std::optional<long long> cap;
    int done_ph;
    bool again;
  } cases[] = {
      {0.02, 2.02, 0.30, std::nullopt, -1, true},  {0.02, -0.15, 0.11, std::nullopt, -1, true},
      {0.02, 2.02, 0.30, 400, -1, true},           {0.02, 2.02, 0.0, std::nullopt, -1, false},
      {0.02, 0.09, 0.30, std::nullopt, -1, false}, {0.0001, 0.04, 0.06, std::nullopt, -1, false},
      {0.02, 2.02, 0.30, std::nullopt, 0, false},
  };
  for (const Case& c : cases) {
    Scene sc = make_scene(SceneSpec{});
    RunState& s = sc.s;
    s.sig_f = c.sig_f;
    s.robust = false;
    s.settings.BA_EXACT = false;
    s.stages = test_stages(c.cap);
    if (c.done_ph >= 0) {
      set_solved(sc, sc.s.tracks0, sc.Xt, {});
      s.done_ph = c.done_ph;
    }
    struct Call {
      double sig_f, sf0;
      size_t n;
      Eigen::VectorXd params0;
    };
    std::vector<Call> calls;
    bool second = false;
    s.bundle = [&](const std::vector<scene::Camera>&, const std::vector<ImageFeatures>&,
                   const std::vector<Track>& tr, const Points3& X0, const BundleOptions& o) {
      const bool first_stage = calls.size() % 4 == 0 && c.done_ph < 0;
      calls.push_back({*o.sig_f, o.sf0, tr.size(), *o.params0});
      second = second || *o.sig_f < c.sig_f;
      BundleResult r = unmoved_solve(s.cam, tr, X0, 0.3);
      r.sf = first_stage ? (second ? 0.001 : c.first) : (second ? 0.002 : c.end);
      return r;
    };
    solve_model(s);
    const std::string line = first_stage_hold_line(c.end, c.first, c.sig_f);
    const size_t per = c.done_ph < 0 ? 4 : 3;
    ASSERT_EQ(calls.size(), c.again ? 2 * per : per) << c.first << " " << c.end;
    EXPECT_EQ(sc.saw(line), c.again) << line;
    EXPECT_EQ(sc.count_prefix("giai doan 1:"), c.done_ph < 0 ? (c.again ? 2u : 1u) : 0u);
    for (size_t i = 0; i < calls.size(); ++i)
      EXPECT_EQ(calls[i].sig_f, c.again && i == 4 ? c.sig_f * FIRST_STAGE_HOLD : c.sig_f) << i;
    EXPECT_EQ(s.sf, c.again ? 0.002 : c.end);
    if (!c.again) continue;
    // Solved again from the same start (the same cameras, focal and tracks; a new plane
    // sample and subset), with the first stage's focal held and the later stages free.
    EXPECT_TRUE(s.hold_first);
    EXPECT_EQ(calls[4].sf0, calls[0].sf0);
    EXPECT_EQ(calls[4].n, calls[0].n);
    EXPECT_EQ(calls[4].params0, calls[0].params0);
    EXPECT_EQ(calls[5].sf0, 0.001);
    if (c.cap) EXPECT_EQ(calls[4].n, (size_t)*c.cap);
    EXPECT_EQ(sc.draws.size(), c.cap ? 4u : 2u);
    EXPECT_EQ(sc.phases, (std::vector<int>{0, 1, 2, 3, 0, 1, 2, 3}));
  }
  EXPECT_EQ(first_stage_hold_line(0.30, 2.02, 0.02),
            "  Tieu cu sau giai chum lech +30.00% sau khi giai doan 1 dua no toi +202.00% "
            "(sigma tien nghiem 2.00%): giai lai tu dau voi tieu cu giu o gia tri danh nghia "
            "trong giai doan 1");
}
