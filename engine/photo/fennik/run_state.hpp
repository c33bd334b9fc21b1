#pragma once
// The working state that the solve steps of the reconstruction driver share: the staged
// robust adjustment, the adaptive outlier filter, the weak-camera rescue and the final
// re-triangulation all read and write one `RunState`, in this order, and the driver saves
// it after every finished phase through the `save_ba` hook.
//
// The driver fills the inputs and the (possibly restored) solve state, sets the hooks,
// and calls solve_model (or the four steps itself, in this order: staged_adjustment,
// then when `robust`: adaptive_filter, weak_camera_rescue, final_retriangulation). The
// steps run in the caller's thread and may run without the interpreter lock: every hook
// that reaches the host (progress, bprog, save_ba, choice, explain_failure, the LiDAR
// hooks) must take it itself. `save_ba(phase)` stores cam, sf, k, tracks, the
// generator state, pts, err, oc_last, op, n_ba, thr_a, pnp and last_drimble's shift and
// dz, then throws Cancelled when a stop was held back by `bprog`.
//
// Conventions: R maps camera to world (columns = camera right, down, viewing axes in the
// local frame); a world point X has camera coordinates R^T (X - C). Camera i's pose is
// (rodrigues(cam[i, 0:3]) R0[i], C0[i] + cam[i, 3:6]).
#include <Eigen/Core>

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/callbacks.hpp"
#include "photo/fennik/bundle.hpp"
#include "photo/fennik/camera_model.hpp"
#include "photo/fennik/control.hpp"
#include "photo/fennik/sampling.hpp"
#include "photo/fennik/settings.hpp"
#include "photo/fennik/triangulation.hpp"
#include "photo/fennik/types.hpp"

namespace velmora::fennik {

// One stage of the staged adjustment.
struct SolveStage {
  double thr = 0.0;              // px: observations above it are dropped before the solve
  std::string loss = "huber";    // "linear" or "huber"
  int nfev = 40;                 // evaluation budget of the trust-region path
  std::optional<long long> cap;  // most tracks in the solve; none or 0: all
};

// A resection that the rescue kept although its re-solve was rejected.
struct RescuePnp {
  int cam = 0;
  long long n = 0;  // common points within thr_a
  double e = 0.0;   // their median reprojection error, px
};

// The bundle adjustment; the driver leaves it empty and the steps call `bundle_adjust`
// with BaSettings taken from `RunState::settings`. Tests may put a stand-in here.
using BundleFn = std::function<BundleResult(
    const std::vector<scene::Camera>& cams, const std::vector<ImageFeatures>& feats,
    const std::vector<Track>& tracks, const Points3& X0, const BundleOptions& opt)>;

struct RunState {
  // ---- frame and inputs (set by the driver, read here)
  std::vector<scene::Camera> cams;
  std::vector<ImageFeatures> feats_raw;  // as extracted; every solve sees these
  std::vector<Track> tracks0;            // the budgeted tracks before any filter
  std::vector<Track> rest;               // the tracks the budget left out; never changed
  std::vector<SolveStage> stages;
  bool robust = true;
  bool est_d = false;                      // lens distortion estimated
  double sig_f = 0.0001;                   // focal-scale prior sigma
  std::optional<ControlConstraints> prep;  // control points in the solve, or none
  bool use_lidar = false;                  // LiDAR height control takes part
  int done_ph = -1;                        // last finished phase restored, -1: none
  // Module constants, read by the driver before it calls a step (BA_EXACT, RESCUE,
  // TWO_VIEW, REG_MIN_OBS, MIN_RAY_ANGLE, SANE_FAR, RESCUE_PASSES, FOCAL_SIGMA, LSMR_TOL).
  Settings settings;

  // ---- solve state (what the checkpoint stores)
  CamParams cam;  // n x 6
  double sf = 0.0;
  std::vector<double> k = {0.0, 0.0};
  // Offset (px) of the principal point of the cameras marked in `pp_free` (those
  // without lens data) from their K's; estimated with the lens terms.
  std::array<double, 2> pp{0.0, 0.0};
  std::vector<char> pp_free;              // empty: every principal point is known
  std::vector<Track> tracks;              // working tracks; row j of pts is track j
  std::vector<ImageFeatures> feats_u;     // keypoints undistorted for sf and k
  std::optional<Points3> pts;             // points of the last full solve
  std::vector<double> err;                // px per observation of the last error step/solve
  std::vector<std::int64_t> oc_last, op;  // camera and point of each entry of the last solve's err
  long long n_ba = 0;
  std::optional<double> thr_a;
  std::vector<RescuePnp> pnp;  // in the order kept
  // Summaries of the last solve with control points / height control (kept per run).
  std::optional<ControlFitSummary> last_drimble;
  std::optional<HeightControlSummary> last_hctl;
  bool ctl = false;  // a LiDAR height-control selection exists
  // The first stage's focal scale as solved (none before it ran in this process), and
  // whether the first stage holds the focal at the nominal one (solve_model's second pass).
  std::optional<double> first_sf;
  bool hold_first = false;

  // ---- host hooks
  Progress progress;                       // direct lines
  Progress bprog;                          // lines of and around every solve; holds a stop back
  Cancel cancel;                           // handed to every solve
  std::function<void(int phase)> save_ba;  // saves the state as `phase`; may throw Cancelled
  Choice choice;                           // the run's seeded generator
  BundleFn bundle;                         // empty: bundle_adjust
  // Appended to the "too few points" error (the driver's failure explanation); may be empty.
  std::function<std::string()> explain_failure;
  // LiDAR height control (absent until that input exists): `lidar_select` chooses the
  // control points from the tracks and points of the last stage and returns whether a
  // selection was made; `lidar_hctl` gives the height targets for a track list.
  std::function<bool(const std::vector<Track>&, const Points3&)> lidar_select;
  std::function<std::optional<HeightControl>(const std::vector<Track>&)> lidar_hctl;

  size_t n_cams() const { return cams.size(); }
};

// ---- helpers shared by the steps

// Read-only keypoint views of features (float32 or float64 (n, 2) mats); `hold` keeps
// converted copies alive.
Keypoints keypoint_views_of(const std::vector<ImageFeatures>& feats, std::vector<cv::Mat>& hold);

struct PoseSet {
  std::vector<Eigen::Matrix3d> K;  // nominal intrinsic matrices
  PoseList pose;                   // current poses from `cam`
  Points3 C;                       // centres, one row per camera
};
PoseSet current_poses(const RunState& s);

// Runs the injected or the real bundle adjustment and stores its summaries in the state.
BundleResult run_bundle(RunState& s, const std::vector<Track>& tracks, const Points3& X0,
                        const BundleOptions& opt);

// cam, sf, pts, err, (oc_last, op), k of a full solve.
void take_solve(RunState& s, const BundleResult& r);

// The options every stage-type solve shares: params0, sf0, k0, sig_f, cancel, progress.
BundleOptions base_options(const RunState& s);

// The exact solver is chosen when BA_EXACT is on or control of either kind takes part.
bool exact_wanted(const RunState& s);

// The height control for a track list, when LiDAR control is selected.
std::optional<HeightControl> height_control_for(const RunState& s,
                                                const std::vector<Track>& tracks);

// The cameras with the current principal-point offset in their K's.
std::vector<scene::Camera> cams_now(const RunState& s);

// Refreshes feats_u for the current sf, k and principal point.
void refresh_features(RunState& s);

// Counts of each camera index 0..n-1 in `oc`.
std::vector<long long> obs_per_camera(const std::vector<std::int64_t>& oc, size_t n);

void say(const Progress& p, const std::string& line);

}  // namespace velmora::fennik
