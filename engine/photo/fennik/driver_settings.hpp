#pragma once
// The solve settings of a run: calibration flags, the focal prior, the stage schedule,
// and the fixed texts of the run fingerprint.
#include <cmath>
#include <optional>
#include <string>
#include <vector>

namespace velmora::fennik {

// What the flags read of one photograph's metadata (defaults: fields absent).
struct CamCalib {
  bool calibrated = true;
  bool has_dewarp = false;
  bool dist_unknown = false;
  bool lens_corrected = false;  // the maker corrected the pixels already
};

struct CalFlags {
  bool uncal = false;  // some photograph has neither a calibrated focal nor lens data
  // some photograph's lens terms are undetermined: declared so, or a photograph without
  // lens data whose pixels were not corrected by the maker
  bool nodist = false;
  bool est_d = false;  // the adjustment estimates distortion
  double sig_f = 0.0;  // prior sigma of the shared focal scale
};

CalFlags cal_flags(const std::vector<CamCalib>& cams, double focal_sigma_cal);

struct Stage {
  double thr;                    // px, observation filter before the solve
  const char* loss;              // "linear" or "huber"
  long long nfev;                // evaluation budget
  std::optional<long long> cap;  // most tracks in the solve; none: all
};

// The four stages, caps from BA_SUB; IndexError when BA_SUB has fewer than three entries.
std::vector<Stage> build_stages(const std::vector<long long>& ba_sub);

// The warning line for a solved focal scale `sf` that ended far from the nominal focal
// length: more than `FOCAL_DRIFT_SIGMAS` prior sigmas `sig_f` and more than
// `FOCAL_DRIFT_MIN` away. On straight-down photographs of flat ground the focal length
// and the flying height trade against each other almost freely, so a solve can settle
// with a wrong focal (and wrong camera heights and tilts) at a small reprojection error;
// the line says so instead of letting the run look sound. None when the focal held.
constexpr double FOCAL_DRIFT_SIGMAS = 5.0;
constexpr double FOCAL_DRIFT_MIN = 0.05;
std::optional<std::string> focal_drift_line(double sf, double sig_f);

// How far a solve moved the camera centres from the recorded positions, judged against
// the positions' own prior sigmas (position_sigmas: the ones the adjustment holds them
// with). Per registered camera (at least `min_obs` observations), the offset's RMS over
// east, north and up in units of its sigmas; `figure` is the median of that over the
// block, so a few bad records do not decide it. NaN with fewer than
// CENTRE_AGREE_MIN_CAMS registered cameras (or sigmas that are not positive).
// Nadir photographs at one height cannot tell a wrong focal length from wrong depths: the
// solve settles at a small reprojection error either way, and only the recorded positions
// resist, so a block that ends far from precise records is the sign of a wrong recorded
// focal or lens, or of wrong positions.
struct CentreAgreement {
  double figure = std::nan("");    // median offset, in sigmas
  double offset_m = std::nan("");  // median offset, metres
  double sigma = std::nan("");     // median horizontal position sigma, metres
  long long cams = 0;              // registered cameras it was taken over
};
constexpr long long CENTRE_AGREE_MIN_CAMS = 3;
CentreAgreement centre_agreement(const std::vector<double>& dC, const std::vector<double>& sigma,
                                 const std::vector<long long>& nobs, long long min_obs);

// The warning line when the block's median offset exceeds CENTRE_AGREE_MAX sigmas and its
// positions are of RTK grade (median sigma under CENTRE_AGREE_RTK); none otherwise (NaN
// included: too few cameras to judge). An RTK position sigma is three times the receiver's
// stated deviation, so sound blocks end at about 0.2 sigma, while blocks whose recorded
// focal length and lens data are 10 % off end at 0.75 to 2.4 sigma. Plain GNSS carries no
// deviation of its own, only the default sigma, against which a block's figure follows the
// receiver's noise (0.3 at 3 m) and a wrong lens moves nothing visible.
constexpr double CENTRE_AGREE_MAX = 0.5;
constexpr double CENTRE_AGREE_RTK = 0.5;
std::optional<std::string> centre_agreement_line(const CentreAgreement& a);

// "sane" and the shortest text that reads back as `far` ("sane4.0").
std::string sane_tag(double far);

}  // namespace velmora::fennik
