// The weak-camera rescue on a block whose camera 5 has a GPS position 40 m off and lost
// all its observations to the first filters.
#include <gtest/gtest.h>

#include "photo/fennik/filters.hpp"
#include "photo/fennik/final_points.hpp"
#include "photo/fennik/outliers.hpp"
#include "photo/fennik/rescue.hpp"
#include "photo/fennik/solve_scene_test.hpp"
#include "photo/fennik/stages.hpp"

using namespace velmora;
using namespace velmora::fennik;
using namespace velmora::fennik::testing;

namespace {

constexpr int kBad = 5;

// A solved model at the truth except camera 5, which sits at its GPS position 40 m off
// with none of its observations left; the last 200 tracks wait in `rest`.
Scene displaced_block(double sig = 3.0) {
  SceneSpec sp;
  sp.gps = 0.0;
  sp.sig = sig;
  Scene sc = make_scene(sp);
  RunState& s = sc.s;
  s.cams[kBad].C += Eigen::Vector3d(32.0, -24.0, 0.0);  // 40 m
  const size_t nt = s.tracks0.size();
  s.rest.assign(s.tracks0.end() - 200, s.tracks0.end());
  s.tracks0.resize(nt - 200);
  std::vector<Track> model;
  std::vector<Eigen::Index> rows;
  for (size_t t = 0; t < s.tracks0.size(); ++t) {
    Track tr;
    for (const Obs& o : s.tracks0[t])
      if (o.first != kBad) tr.push_back(o);
    if (tr.size() < 2) continue;
    model.push_back(tr);
    rows.push_back((Eigen::Index)t);
  }
  Points3 X((Eigen::Index)rows.size(), 3);
  for (size_t r = 0; r < rows.size(); ++r) X.row((Eigen::Index)r) = sc.Xt.row(rows[r]);
  set_solved(sc, model, X, {});
  s.cam.row(kBad).tail<3>().setZero();  // at its GPS position
  // The errors of that model as an error evaluation gives them.
  const PoseSet ps = current_poses(s);
  std::vector<cv::Mat> hold;
  const ObsErrors oe =
      obs_errors(model, X, keypoint_views_of(s.feats_u, hold), ps.K, ps.pose, s.sf);
  s.err = oe.err;
  s.thr_a = 1.5;
  s.done_ph = 4;
  return sc;
}

BundleResult junk_solve(const RunState& s, const std::vector<Track>& t, const Points3& X0,
                        double e) {
  BundleResult r = unmoved_solve(s.cam, t, X0, e);
  r.cam.col(3).array() += 3.0;
  ControlFitSummary c;
  c.dz = 99.0;
  r.drimble = c;
  HeightControlSummary h;
  h.dz = 98.0;
  r.hctl = h;
  return r;
}

}  // namespace

TEST(WeakCameraRescue, RecoversACameraFortyMetresOff) {
  Scene sc = displaced_block();
  RunState& s = sc.s;
  ASSERT_GT((sc.centre(kBad) - sc.Ct[kBad]).norm(), 39.0);
  weak_camera_rescue(s);
  // Cycle 0 accepted (phase 5); cycle 1 finds no weak camera (phase 7).
  EXPECT_EQ(sc.phases, (std::vector<int>{5, 7}));
  // Its wrong GPS prior still pulls the whole block a little (about 40 m / 16 cameras);
  // after a similarity fit to the truth every camera, camera 5 included, is in place.
  const std::vector<double> fit_err = sc.fit_errors();
  for (size_t i = 0; i < s.n_cams(); ++i) {
    EXPECT_LT(fit_err[i], 0.1) << i;
    EXPECT_LT((sc.centre(i) - sc.Ct[i]).norm(), 4.0) << i;
  }
  EXPECT_TRUE(sc.saw("  Dinh vi lai anh DJI_5.JPG bang PnP: "));
  const std::string head = "  Giai lai sau khi dinh vi lai: " + std::to_string(s.tracks.size()) +
                           " diem; quan sat cua anh da dinh vi lai: DJI_5.JPG ";
  ASSERT_TRUE(sc.saw(head));
  const std::vector<long long> nob = obs_per_camera(s.oc_last, s.n_cams());
  EXPECT_GE(nob[kBad], 30);
  EXPECT_TRUE(sc.saw(head + std::to_string(nob[kBad])));
  // The re-solve started again from the budgeted tracks plus the waiting tracks that
  // touch camera 5, so the model grew beyond the tracks it had.
  EXPECT_EQ((size_t)s.pts->rows(), s.tracks.size());
  EXPECT_TRUE(s.pnp.empty());
}

TEST(WeakCameraRescue, RtkPriorOfTheDisplacedCameraDoesNotPullItBack) {
  // With centimetre sigmas a re-solve that held camera 5 to its recorded position would
  // drag it the 40 m back and lose its observations again.
  Scene sc = displaced_block(0.02);
  RunState& s = sc.s;
  weak_camera_rescue(s);
  EXPECT_EQ(sc.phases, (std::vector<int>{5, 7}));
  const std::vector<long long> nob = obs_per_camera(s.oc_last, s.n_cams());
  EXPECT_GE(nob[kBad], 30);
  for (size_t i = 0; i < s.n_cams(); ++i) EXPECT_LT((sc.centre(i) - sc.Ct[i]).norm(), 0.05) << i;
  EXPECT_EQ(s.cams[kBad].sigma, 0.02);  // the run's cameras are left as they were
}

TEST(WeakCameraRescue, RejectedSolveRestoresModelAndSummaries) {
  Scene sc = displaced_block();
  RunState& s = sc.s;
  ControlFitSummary before;
  before.dz = 1.25;
  s.last_drimble = before;
  const auto tracks_before = s.tracks;
  const auto err_before = s.err;
  s.bundle = [&s](const std::vector<scene::Camera>&, const std::vector<ImageFeatures>&,
                  const std::vector<Track>& t, const Points3& X0,
                  const BundleOptions&) { return junk_solve(s, t, X0, 5.0); };
  weak_camera_rescue(s);
  EXPECT_EQ(sc.phases, (std::vector<int>{7}));
  EXPECT_TRUE(sc.saw("  Giai lai sau khi dinh vi lai khong tot hon; giu ket qua cu"));
  // The model of before the cycle, with the rejected solve's summaries gone too.
  EXPECT_EQ(s.tracks, tracks_before);
  EXPECT_EQ(s.err, err_before);
  ASSERT_TRUE(s.last_drimble.has_value());
  EXPECT_EQ(s.last_drimble->dz, 1.25);
  EXPECT_FALSE(s.last_hctl.has_value());
  // The resected pose stays in cam; the other cameras are as they were.
  EXPECT_LT((sc.centre(kBad) - sc.Ct[kBad]).norm(), 1.0);
  EXPECT_LT((sc.centre(0) - sc.Ct[0]).norm(), 1e-9);
  // Retaining: a resection as good as PnP on registered cameras is kept, and the line
  // says so against a limit from at least five reference cameras.
  ASSERT_EQ(s.pnp.size(), 1u);
  EXPECT_EQ(s.pnp[0].cam, kBad);
  EXPECT_GE(s.pnp[0].n, 30);
  const std::string retain =
      "  Giu vi tri PnP cho 1/1 anh dinh vi lai (du >= 30 diem khop <= 1.50px, sai so <= ";
  EXPECT_TRUE(sc.saw(retain));
  // One draw of the reference cameras: 15 good ones, all of them taken.
  ASSERT_EQ(sc.draws.size(), 1u);
  EXPECT_EQ(sc.draws[0], std::make_pair((std::int64_t)15, (std::int64_t)15));
}

TEST(WeakCameraRescue, RescueSwitchOff) {
  // No waiting tracks join, a rejected cycle keeps the resected pose but retains nothing.
  Scene sc = displaced_block();
  RunState& s = sc.s;
  s.settings.RESCUE = false;
  size_t most = 0;
  s.bundle = [&](const std::vector<scene::Camera>&, const std::vector<ImageFeatures>&,
                 const std::vector<Track>& t, const Points3& X0, const BundleOptions&) {
    most = std::max(most, t.size());
    return junk_solve(s, t, X0, 5.0);
  };
  weak_camera_rescue(s);
  EXPECT_LE(most, s.tracks0.size());
  EXPECT_GT(most, 0u);
  EXPECT_EQ(sc.phases, (std::vector<int>{7}));
  EXPECT_TRUE(sc.saw("  Giai lai sau khi dinh vi lai khong tot hon; giu ket qua cu"));
  EXPECT_FALSE(sc.saw("  Giu vi tri PnP"));
  EXPECT_TRUE(s.pnp.empty());
  EXPECT_TRUE(sc.draws.empty());
  EXPECT_LT((sc.centre(kBad) - sc.Ct[kBad]).norm(), 1.0);
}

TEST(WeakCameraRescue, EarlyEndsAndResume) {
  // No weak camera: phase 7 and nothing else.
  {
    Scene sc = make_scene(SceneSpec{});
    set_solved(sc, sc.s.tracks0, sc.Xt, {});
    sc.s.thr_a = 1.5;
    const CamParams cam = sc.s.cam;
    weak_camera_rescue(sc.s);
    EXPECT_EQ(sc.phases, (std::vector<int>{7}));
    EXPECT_TRUE(sc.lines.empty());
    EXPECT_EQ(sc.s.cam, cam);
  }
  // Resumed after both cycles or after an early end: nothing runs.
  for (int done : {6, 7}) {
    Scene sc = displaced_block();
    sc.s.done_ph = done;
    weak_camera_rescue(sc.s);
    EXPECT_TRUE(sc.phases.empty());
    EXPECT_TRUE(sc.lines.empty());
  }
  // Not robust: nothing runs.
  {
    Scene sc = displaced_block();
    sc.s.robust = false;
    weak_camera_rescue(sc.s);
    EXPECT_TRUE(sc.phases.empty());
  }
  // Resumed after cycle 0: cycle 1 runs and, accepted, saves phase 6.
  {
    Scene sc = displaced_block();
    sc.s.done_ph = 5;
    weak_camera_rescue(sc.s);
    EXPECT_EQ(sc.phases, (std::vector<int>{6}));
  }
  // Nobody re-located (camera 5 has no features to resect from): phase 7, no solve.
  {
    Scene sc = displaced_block();
    int solves = 0;
    sc.s.bundle = [&](const std::vector<scene::Camera>&, const std::vector<ImageFeatures>&,
                      const std::vector<Track>& t, const Points3& X0, const BundleOptions&) {
      ++solves;
      return junk_solve(sc.s, t, X0, 0.1);
    };
    for (Track& t : sc.s.tracks0)
      t.erase(std::remove_if(t.begin(), t.end(), [](const Obs& o) { return o.first == kBad; }),
              t.end());
    sc.s.rest.clear();
    weak_camera_rescue(sc.s);
    EXPECT_EQ(sc.phases, (std::vector<int>{7}));
    EXPECT_EQ(solves, 0);
  }
}

TEST(WeakCameraRescue, WholeChainRegistersEveryCamera) {
  // solve_model: the four steps in the driver's order on a block with outliers, a budget that
  // leaves tracks waiting, and camera 5's GPS 40 m off.
  SceneSpec sp;
  sp.outlier_frac = 0.02;
  sp.sig = 10.0;
  Scene sc = make_scene(sp);
  RunState& s = sc.s;
  s.cams[kBad].C += Eigen::Vector3d(32.0, -24.0, 0.0);
  s.rest.assign(s.tracks0.end() - 150, s.tracks0.end());
  s.tracks0.resize(s.tracks0.size() - 150);
  s.tracks = s.tracks0;
  std::vector<long long> before;
  // The rescue's first line is the first resection: the model as the filter left it.
  s.progress = [&](const std::string& l) {
    if (before.empty() && l.rfind("  Dinh vi lai anh ", 0) == 0)
      before = obs_per_camera(s.oc_last, s.n_cams());
    sc.lines.push_back(l);
  };
  s.bprog = s.progress;
  solve_model(s);
  ASSERT_FALSE(before.empty());
  const std::vector<long long> nob = obs_per_camera(s.oc_last, s.n_cams());
  for (size_t i = 0; i < s.n_cams(); ++i) EXPECT_GE(nob[i], 30) << i;
  EXPECT_TRUE(sc.saw("  Tam giac hoa lai: them ") && !sc.saw("  Tam giac hoa lai: them 0 "));
  EXPECT_EQ((size_t)s.pts->rows(), s.tracks.size());
  const std::vector<double> fit_err = sc.fit_errors();
  for (size_t i = 0; i < s.n_cams(); ++i) {
    EXPECT_LT(fit_err[i], 0.15) << i << " " << fit_err[i];
  }
  std::vector<double> e = s.err;
  EXPECT_LT(np_median(e), 0.5);
  // Phases in order: the four stages, the filter, then the rescue's.
  ASSERT_GE(sc.phases.size(), 6u);
  EXPECT_EQ(std::vector<int>(sc.phases.begin(), sc.phases.begin() + 5),
            (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_LT(before[kBad], 30);  // the rescue had work to do
}
