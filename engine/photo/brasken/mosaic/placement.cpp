/*
 * Places photographs by iteratively reweighted least squares over shared tie points, then looks
 * for a trend in the resulting shifts. A solve checks its inputs, builds the normal equations once
 * and repeats solve, residuals and reweighting; refinement runs several such solves, moving the
 * tie points after each and composing the results into one similarity per photograph. Pairs that
 * own their points are passed to a solve as views, so the owner must outlive it. The trend fit
 * works on centres and shifts alone, and its noise estimate repeats the same fit to measure the
 * scatter left over.
 */
#include "photo/brasken/mosaic/placement.hpp"

#include <cmath>
#include <string>

#include <Eigen/Eigenvalues>
#include <Eigen/QR>

#include "base/errors.hpp"
#include "photo/brasken/mosaic/normal_equations.hpp"

namespace velmora::brasken {

namespace {

std::string photo(long long i) { return "photograph " + std::to_string(i); }

// Reads 2 * k doubles, so p must hold k packed (E, N) rows; with k = 0 it is not read at all.
bool finite_rows(const double* p, long long k) {
  for (long long r = 0; r < 2 * k; ++r)
    if (!std::isfinite(p[r])) return false;
  return true;
}

void check_index(long long i, long long n, const char* what) {
  if (i < 0 || i >= n)
    throw IndexError(std::string("tie-point ") + what + " index " + std::to_string(i) +
                     " is outside the " + std::to_string(n) + " photographs");
}

// Inputs that would make the solve come out NaN for every photograph are refused up
// front, naming the lowest photograph concerned.
void check_inputs(const Points2& centres, const std::vector<TieView>& m, long long n,
                  const Eigen::VectorXd& pos_sigma, const std::vector<long long>& comp, bool weak) {
  if (m.empty()) throw ValueError("the similarity adjustment needs at least one matched pair");
  if (centres.rows() < n)
    throw ValueError("centres hold " + std::to_string(centres.rows()) + " rows for " +
                     std::to_string(n) + " photographs");
  if ((long long)comp.size() != n)
    throw ValueError("comp holds " + std::to_string(comp.size()) + " labels for " +
                     std::to_string(n) + " photographs");
  // Weak mode never reads pos_sigma, so it may be empty there.
  if (!weak && pos_sigma.size() < n)
    throw ValueError("pos_sigma holds " + std::to_string(pos_sigma.size()) + " values for " +
                     std::to_string(n) + " photographs");
  long long K = 0;
  for (const TieView& v : m) {
    check_index(v.i, n, "first photograph");
    check_index(v.j, n, "second photograph");
    K += v.k;
  }
  if (K == 0) throw ValueError("the matched pairs hold no tie points");
  // `bad` = n means no offender yet. Only a strictly lower index replaces it, so the first reason
  // found for a photograph stays. With a bad centre at 7 and a non-finite tie point placed by 2,
  // the error names 2.
  long long bad = n;
  std::string why;
  auto offend = [&](long long i, const std::string& what) {
    if (i < bad) bad = i, why = what;
  };
  for (long long i = 0; i < n && i < bad; ++i) {
    if (comp[(size_t)i] < 0)
      offend(i, "has a negative group label");
    else if (!std::isfinite(centres(i, 0)) || !std::isfinite(centres(i, 1)))
      offend(i, "has a non-finite centre");
    else if (!weak && (!std::isfinite(pos_sigma[i]) || pos_sigma[i] == 0.0))
      offend(i, "has a position sigma that is not a finite non-zero number");
  }
  for (const TieView& v : m) {
    // A negative count would put a negative number under the square root of the base weight and
    // turn it into NaN.
    if (v.n_inliers < 0) offend(std::min(v.i, v.j), "has a pair with a negative inlier count");
    if (!finite_rows(v.qa, v.k)) offend(v.i, "places a tie point at a non-finite position");
    if (!finite_rows(v.qb, v.k)) offend(v.j, "places a tie point at a non-finite position");
  }
  if (bad < n) throw ValueError(photo(bad) + " " + why);
}

}  // namespace

// The views point into the matrices of `m`: they dangle once `m` is destroyed or its matrices are
// resized. A pair of unequal rows is refused because a view has a single k for both sides.
std::vector<TieView> views(const SimilarityMatches& m) {
  std::vector<TieView> out;
  out.reserve(m.size());
  for (const TiePair& p : m) {
    if (p.qa.rows() != p.qb.rows())
      throw ValueError("qa and qb of a tie-point pair differ in rows: " +
                       std::to_string(p.qa.rows()) + " and " + std::to_string(p.qb.rows()));
    out.push_back({p.i, p.j, p.qa.data(), p.qb.data(), (long long)p.qa.rows(), p.n_inliers});
  }
  return out;
}

void SolveOptions::Check() const {
  if (iters < 1) throw ValueError("iters must be at least 1, not " + std::to_string(iters));
  if (!std::isfinite(R0) || R0 == 0.0) throw ValueError("R0 must be a finite non-zero length");
  if (!std::isfinite(yaw_sigma_deg) || yaw_sigma_deg == 0.0)
    throw ValueError("yaw_sigma_deg must be a finite non-zero angle");
}

SimilarityFit solve_similarity(const Settings& s, const Points2& centres,
                               const std::vector<TieView>& matches, long long n,
                               const Eigen::VectorXd& pos_sigma, const std::vector<long long>& comp,
                               const SolveOptions& o) {
  o.Check();
  check_inputs(centres, matches, n, pos_sigma, comp, o.weak);

  // Weak mode loosens the yaw and scale priors sixfold.
  const double f = o.weak ? 6.0 : 1.0;
  // Rotation and scale are solved as lengths, th * R0 and sg * R0, so their sigmas become metres
  // too. With R0 = 100, a yaw sigma of 1 degree is about 1.75 m, or 10.5 m when weak.
  const double ysig = (o.yaw_sigma_deg * f) * (M_PI / 180.0) * o.R0;
  const double ssig = s.SCALE_SIGMA * f * o.R0;
  Eigen::VectorXd prior(4 * n);
  for (long long i = 0; i < n; ++i) {
    const double sig = o.weak ? s.WEAK_POS_SIGMA : pos_sigma[i];
    prior[4 * i] = prior[4 * i + 1] = 1.0 / sig;
    prior[4 * i + 2] = 1.0 / ysig;
    prior[4 * i + 3] = 1.0 / ssig;
  }
  // Catches what the earlier checks don't look at, such as a zero SCALE_SIGMA or WEAK_POS_SIGMA,
  // whose inverse is infinite.
  if (!prior.allFinite())
    throw ValueError("the priors of the similarity adjustment are not finite");
  const std::array<double, 4> G2 = {9.0, 9.0, o.weak ? 9.0 : 0.05 * 0.05, 9.0};

  SimilarityNormals ne(centres, matches, n, o.R0, prior, G2, comp);
  const long long K = ne.tie_points();
  Eigen::VectorXd W0(K);
  {
    // One base weight per tie point, pair after pair and row after row; the residuals are read
    // back in this same order. 25 inliers give 0.5, and 100 or more give 1.
    long long t = 0;
    for (const TieView& v : matches) {
      const double w0 = std::sqrt((double)std::min<long long>(v.n_inliers, 100) / 100.0);
      for (long long r = 0; r < v.k; ++r) W0[t++] = w0;
    }
  }
  Eigen::VectorXd w = W0, res;
  Params x;
  // The first round is plain least squares with the base weights. Check() guarantees at least one
  // round, without which x and res would stay empty.
  for (long long it = 0; it < o.iters; ++it) {
    x = ne.solve(w);
    ne.residuals(x, res);
    // Starts from W0 each time, so reductions don't pile up over the rounds. With huber = 1.5 a
    // residual of 6 m halves the weight, and one up to 1.5 m leaves it alone. The 1e-9 floor
    // avoids dividing by zero.
    for (long long t = 0; t < K; ++t)
      w[t] = W0[t] * std::sqrt(std::min(1.0, o.huber / std::max(res[t], 1e-9)));
  }

  SimilarityFit fit;
  fit.d = x.leftCols(2);
  fit.th = x.col(2) / o.R0;
  fit.sg = x.col(3) / o.R0;
  Eigen::VectorXd dq2;
  ne.disagreement2(dq2);
  fit.rms_first = std::sqrt(dq2.mean());
  fit.rms_last = std::sqrt(res.array().square().mean());
  // Each tie point counts towards both photographs of its pair. The floor of 1 on the count makes
  // a photograph without tie points come out as 0 instead of 0/0.
  Eigen::VectorXd ssum = Eigen::VectorXd::Zero(n), cnt = Eigen::VectorXd::Zero(n);
  long long t = 0;
  for (const TieView& v : matches)
    for (long long r = 0; r < v.k; ++r, ++t) {
      const double r2 = res[t] * res[t];
      ssum[v.i] += r2, cnt[v.i] += 1.0;
      ssum[v.j] += r2, cnt[v.j] += 1.0;
    }
  fit.rms_per_image = (ssum.array() / cnt.array().max(1.0)).sqrt();
  return fit;
}

SimilarityFit refine_similarity(const Settings& s, const Points2& centres,
                                const std::vector<TieView>& matches, long long n,
                                const Eigen::VectorXd& pos_sigma,
                                const std::vector<long long>& comp, double yaw_sigma_deg,
                                long long rounds) {
  if (rounds < 1) throw ValueError("rounds must be at least 1, not " + std::to_string(rounds));
  SolveOptions o;
  o.weak = false;
  o.yaw_sigma_deg = yaw_sigma_deg;
  Points2 d_tot = Points2::Zero(n, 2);
  Eigen::VectorXd th_tot = Eigen::VectorXd::Zero(n), s_tot = Eigen::VectorXd::Ones(n);
  SimilarityMatches moved;
  // The first round reads the caller's arrays; later rounds read the points owned by `moved`.
  std::vector<TieView> mt = matches;
  std::optional<double> rms0;
  SimilarityFit fit;
  for (long long round = 0; round < rounds; ++round) {
    fit = solve_similarity(s, centres, mt, n, pos_sigma, comp, o);
    if (!rms0) rms0 = fit.rms_first;
    const Eigen::ArrayXd sr = 1.0 + fit.sg.array(), co = fit.th.array().cos(),
                         si = fit.th.array().sin();
    // p -> c + (sr (p - c)) R^T + d about the centre of the photograph that placed p.
    auto apply = [&](long long i, const double* q, long long k) {
      Points2 out(k, 2);
      const double c0 = centres(i, 0), c1 = centres(i, 1);
      for (long long r = 0; r < k; ++r) {
        const double v0 = sr[i] * (q[2 * r] - c0), v1 = sr[i] * (q[2 * r + 1] - c1);
        out(r, 0) = c0 + (v0 * co[i] - v1 * si[i]) + fit.d(i, 0);
        out(r, 1) = c1 + (v0 * si[i] + v1 * co[i]) + fit.d(i, 1);
      }
      return out;
    };
    // Built completely before `moved` is replaced, because `mt` still points into `moved` from the
    // second round on. The views must then be taken afresh.
    SimilarityMatches next;
    next.reserve(mt.size());
    for (const TieView& v : mt)
      next.push_back({v.i, v.j, apply(v.i, v.qa, v.k), apply(v.j, v.qb, v.k), v.n_inliers});
    moved = std::move(next);
    mt = views(moved);
    for (long long k = 0; k < n; ++k) {
      const double m00 = sr[k] * co[k], m01 = -sr[k] * si[k], m10 = sr[k] * si[k],
                   m11 = sr[k] * co[k];
      // The new similarity acts on the old total, so the old shift is turned and scaled before the
      // new one is added. A total of (10, 0) followed by a 90 degree turn and a shift of (1, 0)
      // gives (1, 10). Both old components are saved first, as the first assignment overwrites one
      // that the second needs.
      const double e = d_tot(k, 0), nn = d_tot(k, 1);
      d_tot(k, 0) = (m00 * e + m01 * nn) + fit.d(k, 0);
      d_tot(k, 1) = (m10 * e + m11 * nn) + fit.d(k, 1);
    }
    // About a common centre, plane rotations add and scales multiply: 1.02 then 1.01 gives 1.0302,
    // so sg = 0.0302.
    th_tot += fit.th;
    s_tot = (s_tot.array() * sr).matrix();
  }
  fit.d = d_tot;
  fit.th = th_tot;
  fit.sg = (s_tot.array() - 1.0).matrix();
  // The last solve measured points that were already moved, so its own starting disagreement is
  // replaced by that of the first round.
  fit.rms_first = *rms0;
  return fit;
}

MapTransform transform_refined(double yaw_deg, double gsd, double w, double h, double E, double N,
                               const Eigen::Vector2d& d, double th, double sg,
                               const Eigen::Vector2d& anchor) {
  const Eigen::Vector2d c(E, N);
  const MapTransform T0 = transform_for(yaw_deg, gsd, w, h, E, N, 0.0, 0.0, anchor);
  const double s = std::sin(th), co = std::cos(th);
  Eigen::Matrix2d S;
  S << co, -s, s, co;
  S *= 1.0 + sg;
  MapTransform T;
  T.L = S * T0.L;
  // Expands S (T0(p) - c) + c + d into a linear part and a translation. S is the same matrix that
  // refine_similarity composes with.
  T.t = ((S * (T0.t - c)) + c) + d;
  return T;
}

SimilarityMatches rotate_matches(const std::vector<TieView>& matches, const Points2& centres,
                                 double ang) {
  const double co = std::cos(ang), si = std::sin(ang);
  const long long n = centres.rows();
  auto turn = [&](long long i, const double* q, long long k) {
    Points2 out(k, 2);
    const double c0 = centres(i, 0), c1 = centres(i, 1);
    for (long long r = 0; r < k; ++r) {
      const double v0 = q[2 * r] - c0, v1 = q[2 * r + 1] - c1;
      out(r, 0) = c0 + (v0 * co - v1 * si);
      out(r, 1) = c1 + (v0 * si + v1 * co);
    }
    return out;
  };
  SimilarityMatches out;
  out.reserve(matches.size());
  for (const TieView& v : matches) {
    // Checked before the centres are read. The result owns its points and needs views() before it
    // can go into a solve.
    check_index(v.i, n, "first photograph");
    check_index(v.j, n, "second photograph");
    out.push_back({v.i, v.j, turn(v.i, v.qa, v.k), turn(v.j, v.qb, v.k), v.n_inliers});
  }
  return out;
}

std::optional<GlobalError> global_similarity_error(const Points2& centres, const Points2& d) {
  const Eigen::Index n = centres.rows();
  if (d.rows() != n)
    throw ValueError("d holds " + std::to_string(d.rows()) + " shifts for " + std::to_string(n) +
                     " photographs");
  if (!centres.allFinite()) throw ValueError("centres must be finite");
  // Also keeps an empty block away from the mean below.
  if (n < 6) return std::nullopt;
  const Eigen::RowVector2d mean = centres.colwise().mean();
  const Points2 c = centres.rowwise() - mean;
  const Eigen::Matrix2d M = c.transpose() * c;
  Eigen::SelfAdjointEigenSolver<Eigen::Matrix2d> eig(M);  // ascending eigenvalues
  const double l0 = eig.eigenvalues()[0], l1 = eig.eigenvalues()[1];
  // The eigenvalues are sums of squares along the principal axes. A full fit needs an RMS spread
  // above 20 m across the block and at least about 0.22 of that along it: 100 m by 400 m passes
  // (0.0625), 100 m by 500 m (0.04) is treated as a corridor.
  if (l0 >= 0.05 * l1 && std::sqrt(l0 / (double)n) > 20.0) {
    const Eigen::Matrix2d A = Eigen::MatrixXd(c).colPivHouseholderQr().solve(Eigen::MatrixXd(d));
    // Takes from the free 2 x 2 fit the part shaped [[a, w], [-w, a]]. A = [[0.011, 0.002],
    // [-0.004, 0.009]] gives a = 0.01 and w = 0.003. A shift common to all photographs has no
    // effect, since the columns of c sum to zero.
    const double a = (A(0, 0) + A(1, 1)) / 2.0, w = (A(0, 1) - A(1, 0)) / 2.0;
    if (std::abs(a) < 0.2 && std::abs(w) < 0.2) return GlobalError{a, w};
    return std::nullopt;
  }
  // The long axis of the corridor. Its sign is arbitrary but flips cp and dp together, so a is
  // unaffected.
  const Eigen::Vector2d u = eig.eigenvectors().col(1);
  const Eigen::VectorXd cp = c * u, dp = d * u;
  const double mcp = cp.mean();
  const double sd = std::sqrt((cp.array() - mcp).square().mean());
  if (sd < 30.0) return std::nullopt;
  const double a = cp.dot(dp) / cp.dot(cp);
  // The empty w also tells global_error_noise that the corridor fit was used.
  if (std::abs(a) < 0.2) return GlobalError{a, std::nullopt};
  return std::nullopt;
}

std::optional<GlobalErrorNoise> global_error_noise(const Points2& centres, const Points2& d) {
  const auto ge = global_similarity_error(centres, d);
  if (!ge) return std::nullopt;
  const Eigen::Index n = centres.rows();
  const Eigen::RowVector2d mean = centres.colwise().mean();
  const Points2 c = centres.rowwise() - mean;
  GlobalErrorNoise out;
  if (ge->w) {
    // The same two-column fit as the estimate: d ~ c A, each column with var sigma^2 M^-1.
    const Eigen::Matrix2d M = c.transpose() * c;
    const Eigen::Matrix2d A = Eigen::MatrixXd(c).colPivHouseholderQr().solve(Eigen::MatrixXd(d));
    const Points2 r = d - c * A;
    // 2n coordinates less the four entries of A: 8 for six photographs.
    const double dof = std::max<double>(1.0, 2.0 * (double)n - 4.0);
    out.sigma = std::sqrt(r.squaredNorm() / dof);
    // M can be inverted here, because w is set only when the narrow spread passed its limit. Both
    // a and w are half a sum or difference of two independent entries of A, whose variances add up
    // to sigma^2 times the trace, hence the equal errors. Sigma = 2 m with M = diag(40000, 10000)
    // gives about 0.011.
    const double tr = M.inverse().trace();
    out.a = 0.5 * out.sigma * std::sqrt(tr);
    out.w = out.a;
    return out;
  }
  Eigen::SelfAdjointEigenSolver<Eigen::Matrix2d> eig(c.transpose() * c);
  const Eigen::Vector2d u = eig.eigenvectors().col(1);
  const Eigen::VectorXd cp = c * u, dp = d * u;
  const Eigen::VectorXd r = dp - ge->a * cp;
  // One slope was fitted, so one degree of freedom goes. Sigma = 2 m and cp.dot(cp) = 40000 give a
  // standard error of 0.01 for a; w stays empty.
  out.sigma = std::sqrt(r.squaredNorm() / std::max<double>(1.0, (double)n - 1.0));
  out.a = out.sigma / std::sqrt(cp.dot(cp));
  return out;
}

}  // namespace velmora::brasken
