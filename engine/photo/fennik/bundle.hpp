#pragma once
// Bundle adjustment of a survey block: every camera's pose correction, the shared focal
// factor, optionally a shared Brown lens (k1, k2, p1, p2), optionally one height shift
// between the control data and the camera heights, and all 3D points, in one robust
// least-squares problem with GPS-scaled position priors.
//
// Parameter vector (float64):
//   [6 per camera: rotation vector of the correction, centre shift]
//   [sf][k1 k2 p1 p2 when est_k][pu pv when est_pp][dz when control takes part]
//   [3 per point: track points in track order, then the control points]
// Residual vector: 2 per observation (track observations, then control marks), 3 per
// camera rotation prior, 3 per camera position prior, one per global parameter,
// 3 per control point, one per height target.
#include <Eigen/Core>

#include <algorithm>
#include <array>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/callbacks.hpp"
#include "photo/fennik/camera_model.hpp"
#include "photo/fennik/control.hpp"
#include "photo/fennik/lm_schur.hpp"
#include "photo/fennik/triangulation.hpp"
#include "photo/fennik/settings.hpp"
#include "photo/fennik/types.hpp"

namespace velmora::fennik {

// The prior sigmas (east, north, up, metres) of a camera centre whose recorded position
// has sigma `sigma`: the height is held more loosely, never below 0.1 m.
inline Eigen::Vector3d position_sigmas(double sigma) {
  return {sigma, sigma, std::max(1.5 * sigma, 0.1)};
}

// The module constants the adjustment reads (fields of fennik's Settings).
// The module settings an adjustment reads (defaults: fennik's Settings).
struct BaSettings {
  explicit BaSettings(const Settings& s = Settings{})
      : FOCAL_SIGMA(s.FOCAL_SIGMA), LSMR_TOL(s.LSMR_TOL) {}
  double FOCAL_SIGMA;  // focal-factor prior sigma when none is given
  double LSMR_TOL;     // inner tolerance of the iterative trust-region solve
};

// The residual model of one adjustment: the values the residual functions read, built
// once before the first solve. Everything is constant during a solve except the weights
// `wsq`, which the reweighting passes overwrite, and the cancel clock.
class BaProblem {
 public:
  // Sizes and switches.
  int nc = 0, npts_t = 0, ng = 0, npts = 0, nh = 0;
  long long nobs = 0, nobs_t = 0;
  bool est_k = false, has_dz = false;
  // The principal point of the cameras without lens data is unknown: one shared offset
  // (pu, pv) in pixels from their K's, estimated with the lens terms.
  bool est_pp = false;
  std::vector<double> ppm;  // per camera: 1 when the offset applies, else 0
  int NGB = 1, NG = 1;

  // Observations: camera, point (into the point block) and measured pixel.
  std::vector<int> obs_c;
  std::vector<int> obs_p;
  std::vector<double> obs_uv;  // 2 per observation

  // Per-camera base values. The vertical focal length fy0 serves the v residual: the
  // dewarp data of some lenses give K(1,1) != K(0,0).
  std::vector<Eigen::Matrix3d> R0;
  std::vector<Eigen::Vector3d> C0;
  std::vector<double> f0, fy0, cx, cy;

  // Prior sigmas.
  double sig_w = 0.08726646259971647;  // 5 degrees
  std::vector<Eigen::Vector3d> sig_c;
  double sig_f = 0.004;
  double SIG_K = 0.3, SIG_P = 0.05, SIG_DZ = 1.0;
  double SIG_PP = 50.0;  // px, prior of the principal-point offset about the K's

  // Control points and height targets.
  Points3 gX;
  std::vector<double> gsig;  // 3 per control point
  std::vector<int> hi;
  std::vector<double> hz;
  double hsig = 0.15;

  // Weights of the reprojection residuals (2 per observation).
  std::vector<double> wbase, wsq;

  // Cancellation: polled by fun() at most once per `poll_interval` seconds.
  Cancel cancel;
  double poll_interval = 1.0;
  std::chrono::steady_clock::time_point t_chk = std::chrono::steady_clock::now();

  long long n_params() const { return 6LL * nc + NG + 3LL * npts; }
  long long n_resid() const { return 2 * nobs + 6LL * nc + NG + 3LL * ng + nh; }
  long long nb() const { return 6LL * nc + NG; }
  long long point_col(long long p) const { return nb() + 3 * p; }

  // Views into x: the camera block (nc x 6), the focal factor, the points (npts x 3).
  struct Unpacked {
    Eigen::Map<const CamParams> cam;
    double sf;
    Eigen::Map<const Points3> pts;
  };
  Unpacked unpack(const Eigen::VectorXd& x) const;

  // Unweighted residuals (length n_resid()). Non-finite reprojection entries become
  // 1000 px; priors and control rows are returned as computed.
  void fun_raw(const Eigen::VectorXd& x, Eigen::VectorXd& r) const;
  Eigen::VectorXd fun_raw(const Eigen::VectorXd& x) const {
    Eigen::VectorXd r;
    fun_raw(x, r);
    return r;
  }
  // fun_raw with the reprojection rows multiplied by wsq; polls `cancel` first and
  // throws velmora::Cancelled when it answers true.
  void fun(const Eigen::VectorXd& x, Eigen::VectorXd& r);
  // The cancel poll alone: returns true when the host asked to stop.
  bool poll_cancel();

  // Per-observation pixel error (length nobs) from unweighted residuals.
  Eigen::VectorXd obs_errors(const Eigen::VectorXd& x) const;

  // Iteratively reweighted Huber weights: w = 1 for e <= scale, else scale / e; each
  // observation's two entries of wsq become sqrt(w) * wbase.
  void huber_reweight(const Eigen::VectorXd& x, double scale);

  // The Jacobian structure in row order (every row touches at most one point).
  JacobianPattern sparsity() const;
};

// Everything bundle_adjust takes besides the block itself.
struct BundleOptions {
  int max_nfev = 60;
  double loss_scale = 1.5;
  Progress progress;
  std::optional<Eigen::VectorXd> params0;  // 6 * nc
  double sf0 = 0.0;
  std::string loss = "huber";  // "huber" = reweighting passes; else a plain/robust solve
  bool est_k = false;
  std::vector<double> k0 = {0.0, 0.0};
  // Cameras whose principal point is estimated (with est_k only; empty: none), and the
  // offset to start from.
  std::vector<char> pp_free;
  std::array<double, 2> pp0{0.0, 0.0};
  std::optional<double> sig_f;
  bool exact = false;
  const ControlConstraints* drimble = nullptr;
  const HeightControl* hctl = nullptr;
  Cancel cancel;
  double poll_interval = 1.0;  // seconds between cancel polls
};

struct BundleResult {
  CamParams cam;
  double sf = 0.0;
  Points3 pts;          // track points only
  Eigen::VectorXd err;  // per track observation, pixels
  std::vector<int> obs_c, obs_p;
  std::array<double, 4> kk{0.0, 0.0, 0.0, 0.0};
  std::array<double, 2> pp{0.0, 0.0};  // principal-point offset (pp0 when not estimated)
  long long nfev = 0;
  // Set when that kind of control took part in this call.
  std::optional<ControlFitSummary> drimble;
  std::optional<HeightControlSummary> hctl;
};

// Keypoint (u, v) of row k of an image's keypoint array (float32 or float64).
Eigen::Vector2d keypoint(const ImageFeatures& f, int k);

// Builds the residual model (observations, control, priors, weights) without solving.
// `x0` receives the start vector.
BaProblem make_problem(const BaSettings& s, const std::vector<scene::Camera>& cams,
                       const std::vector<ImageFeatures>& feats, const std::vector<Track>& tracks,
                       const Points3& X0, const BundleOptions& opt, Eigen::VectorXd* x0);

BundleResult bundle_adjust(const BaSettings& s, const std::vector<scene::Camera>& cams,
                           const std::vector<ImageFeatures>& feats,
                           const std::vector<Track>& tracks, const Points3& X0,
                           const BundleOptions& opt);

// VELMORA_BA_SUB: unset or empty keeps (6000, 10000, 20000); otherwise comma-separated
// integers (blanks and a sign allowed), at least three of them (ValueError otherwise).
std::vector<long long> parse_ba_sub(const std::optional<std::string>& text);

}  // namespace velmora::fennik
