// The adaptive outlier filter: its threshold from known error distributions, the
// plausibility cut and when it solves again.
#include <gtest/gtest.h>

#include <cmath>

#include "base/pyformat.hpp"
#include "photo/fennik/outliers.hpp"
#include "photo/fennik/solve_scene_test.hpp"

using namespace velmora;
using namespace velmora::fennik;
using namespace velmora::fennik::testing;

namespace {

struct Recorded {
  int calls = 0;
  BundleOptions opt;
  size_t n_tracks = 0;
};

// A solved model of exactly 1000 tracks at the truth, every error `e`, with a stand-in
// solver that returns the model it is given (errors 0.4 px).
Scene solved_block(double e, Recorded& rec) {
  Scene sc = make_scene(SceneSpec{});
  std::vector<Track> tr(sc.s.tracks0.begin(), sc.s.tracks0.begin() + 1000);
  set_solved(sc, tr, sc.Xt.topRows(1000), {e});
  sc.s.thr_a.reset();
  sc.s.bundle = [&rec, &sc](const std::vector<scene::Camera>&, const std::vector<ImageFeatures>&,
                            const std::vector<Track>& t, const Points3& X0,
                            const BundleOptions& o) {
    ++rec.calls;
    rec.opt = o;
    rec.n_tracks = t.size();
    return unmoved_solve(sc.s.cam, t, X0, 0.4);
  };
  return sc;
}

// Puts every observation of track t above any threshold: the whole track goes.
void spoil_track(RunState& s, size_t t) {
  for (size_t j = 0; j < s.op.size(); ++j)
    if ((size_t)s.op[j] == t) s.err[j] = 50.0;
}

const std::string kResolve = "  Loc ngoai le thich nghi (nguong ";
const std::string kBox = "  Bo ";

}  // namespace

TEST(AdaptiveFilter, ThresholdFromTheMedianError) {
  struct Case {
    double median, thr;
    const char* shown;
  } cases[] = {{0.5, 3.5 * 0.5 / 1.1774, "1.49"},
               {0.2, 1.0, "1.00"},
               {0.3, 1.0, "1.00"},
               {1.01, 3.0, "3.00"},
               {1.5, 3.0, "3.00"},
               {0.6, 3.5 * 0.6 / 1.1774, "1.78"}};
  for (const Case& c : cases) {
    // An odd count around the median, with a long tail that must not move it.
    std::vector<double> err = {c.median * 0.1, c.median * 0.5, c.median, c.median * 3,
                               c.median * 90};
    const double t = adaptive_threshold(err);
    EXPECT_NEAR(t, c.thr, 1e-12) << c.median;
    EXPECT_EQ(py_format(t, ".2f"), c.shown) << c.median;
  }
  // Even count: the mean of the two middle values.
  EXPECT_NEAR(adaptive_threshold({0.4, 0.6, 0.1, 5.0}), 3.5 * 0.5 / 1.1774, 1e-12);
  EXPECT_TRUE(std::isnan(adaptive_threshold({})));
}

TEST(AdaptiveFilter, NothingRemovedNoSolveButThePhase) {
  Recorded rec;
  Scene sc = solved_block(0.5, rec);
  adaptive_filter(sc.s);
  ASSERT_TRUE(sc.s.thr_a.has_value());
  EXPECT_NEAR(*sc.s.thr_a, 3.5 * 0.5 / 1.1774, 1e-12);
  EXPECT_EQ(rec.calls, 0);
  EXPECT_TRUE(sc.lines.empty());
  EXPECT_EQ(sc.phases, (std::vector<int>{4}));
  EXPECT_EQ(sc.s.tracks.size(), 1000u);
}

TEST(AdaptiveFilter, WholeTracksInAThousandDecideTheSolve) {
  // 1 of 1000 tracks removed: 999 is not below 999, no solve; 2 removed: solve.
  for (int removed : {1, 2}) {
    Recorded rec;
    Scene sc = solved_block(0.5, rec);
    for (int t = 0; t < removed; ++t) spoil_track(sc.s, (size_t)(10 * t + 3));
    const size_t n_obs0 = sc.s.err.size();
    adaptive_filter(sc.s);
    EXPECT_FALSE(sc.saw(kBox)) << removed;
    EXPECT_EQ(sc.phases, (std::vector<int>{4}));
    if (removed == 1) {
      EXPECT_EQ(rec.calls, 0);
      EXPECT_EQ(sc.s.tracks.size(), 1000u);
      EXPECT_FALSE(sc.saw(kResolve));
      continue;
    }
    ASSERT_EQ(rec.calls, 1);
    EXPECT_EQ(rec.n_tracks, 998u);
    EXPECT_EQ(sc.s.tracks.size(), 998u);
    EXPECT_EQ((size_t)sc.s.pts->rows(), 998u);
    EXPECT_EQ(rec.opt.max_nfev, 30);
    EXPECT_EQ(rec.opt.loss_scale, 1.0);
    EXPECT_EQ(rec.opt.loss, "huber");
    EXPECT_TRUE(rec.opt.exact);  // BA_EXACT is on by default
    EXPECT_EQ(rec.opt.drimble, nullptr);
    const std::string line = kResolve + "1.49px): bo " + std::to_string(n_obs0 - sc.s.err.size()) +
                             " quan sat, giai lai";
    EXPECT_TRUE(sc.saw(line)) << line;
  }
}

TEST(AdaptiveFilter, OneImplausiblePointForcesTheSolve) {
  Recorded rec;
  Scene sc = solved_block(0.5, rec);
  (*sc.s.pts)(5, 0) += 5000.0;  // far outside the box around the cameras
  adaptive_filter(sc.s);
  EXPECT_TRUE(sc.saw(
      "  Bo 1 diem nam ngoai khung hop ly quanh camera (dung tu it anh, tia gan song song)"));
  EXPECT_EQ(rec.calls, 1);  // 999 tracks is not below 999, but a point failed
  EXPECT_EQ(sc.s.tracks.size(), 999u);
  // The box line comes before the solve's line.
  ASSERT_EQ(sc.lines.size(), 2u);
  EXPECT_EQ(sc.lines[1].rfind(kResolve, 0), 0u);
}

TEST(AdaptiveFilter, TrimmedObservationsAloneCostNoSolve) {
  Recorded rec;
  Scene sc = solved_block(0.25, rec);  // threshold 1.0 px
  // The first observation of 40 tracks with three or more views goes over the threshold.
  size_t trimmed = 0;
  for (size_t j = 0; j < sc.s.op.size() && trimmed < 40; ++j) {
    const size_t t = (size_t)sc.s.op[j];
    if ((j == 0 || sc.s.op[j - 1] != sc.s.op[j]) && sc.s.tracks[t].size() >= 3) {
      sc.s.err[j] = 2.0;
      ++trimmed;
    }
  }
  ASSERT_EQ(trimmed, 40u);
  adaptive_filter(sc.s);
  EXPECT_EQ(*sc.s.thr_a, 1.0);
  EXPECT_EQ(rec.calls, 0);
  EXPECT_EQ(sc.s.tracks.size(), 1000u);
  EXPECT_EQ(sc.phases, (std::vector<int>{4}));
}

TEST(AdaptiveFilter, SkippedWhenNotRobustOrDone) {
  for (int mode : {0, 1}) {
    Recorded rec;
    Scene sc = solved_block(0.5, rec);
    for (int t = 0; t < 20; ++t) spoil_track(sc.s, (size_t)t);
    if (mode == 0)
      sc.s.robust = false;
    else
      sc.s.done_ph = 4;
    adaptive_filter(sc.s);
    EXPECT_FALSE(sc.s.thr_a.has_value());
    EXPECT_EQ(rec.calls, 0);
    EXPECT_TRUE(sc.lines.empty());
    EXPECT_TRUE(sc.phases.empty());
  }
}

TEST(AdaptiveFilter, TooFewSurvivorsKeepTheModel) {
  Recorded rec;
  Scene sc = solved_block(0.5, rec);
  for (size_t t = 49; t < 1000; ++t) spoil_track(sc.s, t);  // 49 tracks left
  adaptive_filter(sc.s);
  EXPECT_EQ(rec.calls, 0);
  EXPECT_EQ(sc.s.tracks.size(), 1000u);
  EXPECT_EQ(sc.phases, (std::vector<int>{4}));
}
