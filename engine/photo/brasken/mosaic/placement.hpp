#pragma once
// Fast 2D mode, placing the photographs: the sparse similarity adjustment of every
// photograph's shift, rotation and scale about its centre, its damped refinement, the
// global scale and rotation test, and the transforms the adjustment hands to the mosaic.
//
// A photograph's similarity (d, th, sg) moves a map point p it placed to
// c + (1 + sg) R(th) (p - c) + d, c its centre, th counterclockwise in radians.
#include <optional>
#include <vector>

#include <Eigen/Core>

#include "photo/brasken/camera.hpp"
#include "photo/brasken/mosaic/pairs.hpp"
#include "photo/brasken/settings.hpp"

namespace velmora::brasken {

// One accepted pair's tie points, owned: the same k ground points as placed by
// photograph i (qa) and by photograph j (qb), and the pair's inlier count.
struct TiePair {
  long long i = 0, j = 0;
  Points2 qa, qb;
  long long n_inliers = 0;
};
using SimilarityMatches = std::vector<TiePair>;

// The same, as a view of row-major (k, 2) arrays held elsewhere (the caller's arrays
// stay where they are for the whole adjustment).
struct TieView {
  long long i = 0, j = 0;
  const double* qa = nullptr;
  const double* qb = nullptr;
  long long k = 0;
  long long n_inliers = 0;
};
std::vector<TieView> views(const SimilarityMatches& m);

struct SimilarityFit {
  Points2 d;                      // (n, 2) shifts, metres
  Eigen::VectorXd th;             // rotations, radians, counterclockwise
  Eigen::VectorXd sg;             // scale changes
  double rms_first = 0.0;         // tie-point disagreement before, metres
  double rms_last = 0.0;          // residual after the last iteration, metres
  Eigen::VectorXd rms_per_image;  // 0 for a photograph without tie points
};

// The parameters of one adjustment besides the module's constants.
struct SolveOptions {
  bool weak = false;  // very weak priors: measures the block's global deviation
  double yaw_sigma_deg = Settings{}.YAW_SIGMA_DEG;
  double R0 = 100.0;    // lever arm turning rotation and scale into metres
  double huber = 1.5;   // residual length (m) above which a tie point loses weight
  long long iters = 5;  // solve-and-reweight rounds
  // ValueError for iters below 1 or a non-finite or zero lever arm or yaw sigma.
  void Check() const;
};

// Photograph i's shift, rotation and scale so that the tie points coincide, with priors
// from pos_sigma (s.WEAK_POS_SIGMA everywhere when weak) and s.SCALE_SIGMA, a zero-sum
// condition per group of equal `comp` labels and Huber reweighting.
//
// Errors (ValueError unless said): no match or no tie point at all; a view whose i or j
// lies outside n (IndexError); centres with fewer than n rows, comp not of n
// non-negative labels, pos_sigma shorter than n; a non-finite centre, tie point or
// (outside the weak mode) pos_sigma, named by the first offending photograph, checked
// before anything is solved.
SimilarityFit solve_similarity(const Settings& s, const Points2& centres,
                               const std::vector<TieView>& matches, long long n,
                               const Eigen::VectorXd& pos_sigma, const std::vector<long long>& comp,
                               const SolveOptions& o);

// `rounds` solves in normal mode, each on the tie points moved by all earlier rounds,
// composed into one similarity per photograph about the same centres. rms_first is the
// first round's, rms_last and rms_per_image the last round's. ValueError for rounds < 1.
SimilarityFit refine_similarity(const Settings& s, const Points2& centres,
                                const std::vector<TieView>& matches, long long n,
                                const Eigen::VectorXd& pos_sigma,
                                const std::vector<long long>& comp, double yaw_sigma_deg,
                                long long rounds = 3);

// The first-guess pixel-to-map transform (transform_for at the photograph's own centre,
// with the same anchor) with the similarity (d, th, sg) applied about that centre.
MapTransform transform_refined(double yaw_deg, double gsd, double w, double h, double E, double N,
                               const Eigen::Vector2d& d, double th, double sg,
                               const Eigen::Vector2d& anchor = Eigen::Vector2d::Zero());

// Every tie point turned by `ang` radians counterclockwise about the centre of the
// photograph that placed it: what lowering every yaw by ang does. IndexError for an
// index outside `centres`.
SimilarityMatches rotate_matches(const std::vector<TieView>& matches, const Points2& centres,
                                 double ang);

// The block's common scale error a and rotation w (radians) from the adjusted shifts:
// d ~ (p - mean) [[a, w], [-w, a]]. A corridor gives only a (w empty); too few
// photographs, too little spread or an implausible estimate give nothing. ValueError
// for non-finite centres or d of another shape.
struct GlobalError {
  double a = 0.0;
  std::optional<double> w;
};
std::optional<GlobalError> global_similarity_error(const Points2& centres, const Points2& d);

// How far the block's position noise alone moves the estimates of global_similarity_error:
// their standard errors from the scatter that its fit leaves in d (independent noise per
// photograph and axis). A common error is taken as real only when it exceeds
// `kGlobalErrorSignificance` of them; GNSS noise must not be fitted as a scale or a turn.
// Nothing where global_similarity_error gives nothing.
inline constexpr double kGlobalErrorSignificance = 4.0;
struct GlobalErrorNoise {
  double a = 0.0;          // standard error of a
  std::optional<double> w;  // of w (radians), where w is estimated
  double sigma = 0.0;       // the scatter per coordinate, metres
};
std::optional<GlobalErrorNoise> global_error_noise(const Points2& centres, const Points2& d);

}  // namespace velmora::brasken
