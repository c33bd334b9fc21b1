/*
 * Runs the bundle adjustment as a series of stages over one shared RunState. Each stage gives the
 * tracks new 3D points, filters them by reprojection error and solves; the refined cameras and
 * focal scale feed the next stage. Tracks dropped by a filter stay dropped for later stages, since
 * s.tracks is overwritten. solve_model adds the robust follow-up steps and may restore a copy of
 * the starting state and run the whole sequence a second time.
 */
#include "photo/fennik/stages.hpp"

#include <algorithm>

#include "base/errors.hpp"
#include "base/pyformat.hpp"
#include "photo/fennik/filters.hpp"
#include "photo/fennik/final_points.hpp"
#include "photo/fennik/outliers.hpp"
#include "photo/fennik/rescue.hpp"
#include "photo/fennik/plane.hpp"
#include "photo/fennik/driver_settings.hpp"

namespace velmora::fennik {

namespace {

std::vector<std::int64_t> draw(const RunState& s, std::int64_t n, std::int64_t size) {
  return draw_sample(s.choice, n, size);
}

// One stage's solve; the first stage's with the focal held when the run asks for it.
BundleResult solve_stage(RunState& s, int si, const std::vector<Track>& tracks, const Points3& X,
                         const BundleOptions& opt) {
  if (si != 0 || !s.hold_first) return run_bundle(s, tracks, X, opt);
  BundleOptions held = opt;
  // A sig_f of 0.02 becomes 0.00002 here. Only the copied options change, so later stages solve
  // with the normal prior again.
  held.sig_f = s.sig_f * FIRST_STAGE_HOLD;
  return run_bundle(s, tracks, X, held);
}

void solve_once(RunState& s) {
  staged_adjustment(s);
  if (!s.robust) return;
  adaptive_filter(s);
  weak_camera_rescue(s);
  final_retriangulation(s);
}

}  // namespace

std::string first_stage_hold_line(double sf_end, double sf_first, double sig_f) {
  return "  Tieu cu sau giai chum lech " + py_format(100.0 * sf_end, "+.2f") +
         "% sau khi giai doan 1 dua no toi " + py_format(100.0 * sf_first, "+.2f") +
         "% (sigma tien nghiem " + py_format(100.0 * sig_f, ".2f") +
         "%): giai lai tu dau voi tieu cu giu o gia tri danh nghia trong giai doan 1";
}

std::string stage_line(int si, double thr, size_t n_tracks) {
  return "giai doan " + std::to_string(si + 1) + ": nguong " + py_format(thr, ".0f") + "px -> " +
         std::to_string(n_tracks) + " diem";
}

void staged_adjustment(RunState& s) {
  const int nst = (int)s.stages.size();
  std::vector<cv::Mat> hold;
  double zg = 0.0;
  // Only stage 0 uses zg, so a resumed run skips the estimate together with its random draw.
  if (s.done_ph < 0) {
    const Keypoints kv = keypoint_views_of(s.feats_u, hold);
    zg = drawn_plane_height(s.tracks, kv, s.cams, s.choice, s.progress).zg;
  }
  for (int si = 0; si < nst; ++si) {
    if (si <= s.done_ph) continue;
    const SolveStage& stg = s.stages[(size_t)si];
    const bool last = si == nst - 1;
    // Poses and views are built anew in each stage so that they reflect what the previous stage
    // left in s.
    const PoseSet ps = current_poses(s);
    const Keypoints kv = keypoint_views_of(s.feats_u, hold);
    Triangulated tri =
        si == 0 ? plane_init(s.tracks, kv, s.cams, zg)
                : triangulate_tracks(s.tracks, kv, ps.K, ps.pose, s.sf, s.settings.SANE_FAR);
    ObsErrors oe = obs_errors(s.tracks, tri.X, kv, ps.K, ps.pose, s.sf);
    Filtered fl = filter_tracks(s.tracks, tri.X, tri.ok, oe, stg.thr);
    // The errors may be moved out only now, after filter_tracks has read them.
    s.err = std::move(oe.err);
    s.tracks = std::move(fl.tracks);
    Points3 X = std::move(fl.X);
    const size_t nt = s.tracks.size();
    say(s.progress, stage_line(si, stg.thr, nt));
    // Has to run before the solve is set up: a selection made here turns on the exact path and the
    // height control below. Once ctl is set, the selector is not asked again.
    if (s.use_lidar && last && !s.ctl && nt >= 200 && s.lidar_select)
      s.ctl = s.lidar_select(s.tracks, X);
    if (nt < 50)
      throw RuntimeError(
          std::string(
              "Qua it diem sau loc; anh co the khong du chong lap hoac khong du dac trung.") +
          (s.explain_failure ? s.explain_failure() : std::string()));

    BundleOptions opt = base_options(s);
    opt.max_nfev = stg.nfev;
    opt.loss = stg.loss;
    opt.est_k = s.est_d && si >= 1;
    // A missing or zero cap means no limit, and a cap equal to the count still solves in full:
    // with a cap of 400, 812 tracks are sampled down and 400 are not.
    const bool capped = stg.cap && *stg.cap != 0 && (long long)nt > *stg.cap;
    if (capped) {
      std::vector<std::int64_t> sub = draw(s, (std::int64_t)nt, *stg.cap);
      std::sort(sub.begin(), sub.end());
      std::vector<Track> tsub;
      Points3 Xs((Eigen::Index)sub.size(), 3);
      tsub.reserve(sub.size());
      for (size_t r = 0; r < sub.size(); ++r) {
        tsub.push_back(s.tracks[(size_t)sub[r]]);
        Xs.row((Eigen::Index)r) = X.row((Eigen::Index)sub[r]);
      }
      // Only the camera results of a subset solve are kept. Its points pair with tsub, not with
      // s.tracks, and the next stage triangulates all remaining tracks with the improved cameras.
      const BundleResult br = solve_stage(s, si, tsub, Xs, opt);
      if (si == 0) s.first_sf = br.sf;
      s.cam = br.cam;
      s.sf = br.sf;
      s.k.assign(br.kk.begin(), br.kk.end());
      s.pp = br.pp;
    } else {
      // opt.hctl will point into hc, so hc has to stay in this scope until solve_stage returns.
      std::optional<HeightControl> hc;
      if (last) {
        opt.exact = exact_wanted(s);
        if (s.prep) opt.drimble = &*s.prep;
        hc = height_control_for(s, s.tracks);
        if (hc) opt.hctl = &*hc;
      }
      const BundleResult br = solve_stage(s, si, s.tracks, X, opt);
      if (si == 0) s.first_sf = br.sf;
      take_solve(s, br);
    }
    if (s.est_d && si >= 1) refresh_features(s);
    if (last) s.n_ba = (long long)nt;
    // Called last, when the solve results, any refreshed features and n_ba are already in s.
    if (s.save_ba) s.save_ba(si);
  }
}

void solve_model(RunState& s) {
  // Fresh runs only: a resumed one no longer has the tracks of the start.
  std::optional<RunState> start;
  if (s.done_ph < 0 && !s.hold_first) start = s;
  solve_once(s);
  // Both focals must have drifted: with sig_f = 0.02, a first stage at 2.02 that ends at 0.30 is
  // solved again, but one that ends at 0.0 is not.
  if (!start || !s.first_sf || !focal_drift_line(*s.first_sf, s.sig_f) ||
      !focal_drift_line(s.sf, s.sig_f))
    return;
  // Built before s is replaced, because it reads the first pass's focal scales. hold_first is set
  // after the restore, which would otherwise reset it to false.
  const std::string line = first_stage_hold_line(s.sf, *s.first_sf, s.sig_f);
  s = std::move(*start);
  say(s.progress, line);
  s.hold_first = true;
  solve_once(s);
}

}  // namespace velmora::fennik
