/*
 * Solves least squares iteratively, touching the matrix only through the two product callbacks.
 * Each pass extends a bidiagonalization held in u, v, alpha and beta, removes beta by a plane
 * rotation, moves x along the direction w, and updates norm estimates that feed the stopping
 * tests. Only the latest vectors are kept, so the order of updates within a pass matters.
 */
#include "base/lsqr.hpp"

#include <cmath>
#include <limits>

namespace velmora {

namespace {
// For {3, 4}: after 3, scale is 3 and ssq 1; 4 is larger, so ssq becomes 1 + 9/16 = 1.5625 and
// scale 4, giving 4 * 1.25 = 5. A zero vector gives 0.
double nrm2(const std::vector<double>& v) {
  // scaled, so that huge or tiny entries neither overflow nor underflow
  double scale = 0.0, ssq = 1.0;
  for (double x : v) {
    if (x == 0.0) continue;
    const double a = std::fabs(x);
    if (scale < a) {
      ssq = 1.0 + ssq * (scale / a) * (scale / a);
      scale = a;
    } else {
      ssq += (a / scale) * (a / scale);
    }
  }
  return scale * std::sqrt(ssq);
}
void scale(std::vector<double>& v, double s) {
  for (double& x : v) x *= s;
}
}  // namespace

LsqrResult lsqr(size_t m, size_t n, const std::function<void(const double*, double*)>& av,
                const std::function<void(const double*, double*)>& atv, const double* b,
                const LsqrOptions& opt) {
  const double eps = std::numeric_limits<double>::epsilon();
  const int iter_lim = opt.iter_lim > 0 ? opt.iter_lim : (int)(2 * n);
  const double ctol = opt.conlim > 0 ? 1.0 / opt.conlim : 0.0;
  LsqrResult r;
  r.x.assign(n, 0.0);
  std::vector<double> u(b, b + m), v(n), w(n), tmp_m(m), tmp_n(n);

  double beta = nrm2(u);
  if (beta > 0) scale(u, 1.0 / beta);
  double alpha = 0.0;
  if (beta > 0) {
    atv(u.data(), v.data());
    alpha = nrm2(v);
  }
  if (alpha > 0) scale(v, 1.0 / alpha);
  w = v;

  double rhobar = alpha, phibar = beta, bnorm = beta, rnorm = beta;
  double anorm = 0, acond = 0, ddnorm = 0, xxnorm = 0, cs2 = -1, sn2 = 0, z = 0;
  double arnorm = alpha * beta;
  // Either b is zero or it is orthogonal to the columns of A, so x = 0 already solves the problem;
  // istop and itn stay 0. Past this point bnorm and the first rho are nonzero divisors.
  if (arnorm == 0.0) return r;

  while (r.itn < iter_lim) {
    ++r.itn;
    av(v.data(), tmp_m.data());
    // Uses alpha from the previous pass, whereas the update of v below needs the new beta.
    for (size_t i = 0; i < m; ++i) u[i] = tmp_m[i] - alpha * u[i];
    beta = nrm2(u);
    if (beta > 0) {
      scale(u, 1.0 / beta);
      anorm = std::sqrt(anorm * anorm + alpha * alpha + beta * beta);
      atv(u.data(), tmp_n.data());
      for (size_t i = 0; i < n; ++i) v[i] = tmp_n[i] - beta * v[i];
      alpha = nrm2(v);
      if (alpha > 0) scale(v, 1.0 / alpha);
    }

    const double rho = std::hypot(rhobar, beta);
    const double cs = rhobar / rho, sn = beta / rho;
    const double theta = sn * alpha;
    rhobar = -cs * alpha;
    const double phi = cs * phibar;
    // phibar is the residual norm and cannot grow, since sn is at most 1. With rhobar 3, beta 4
    // and phibar 10: rho is 5, phi 6 and the new phibar 8.
    phibar = sn * phibar;
    const double tau = sn * phi;

    const double t1 = phi / rho, t2 = -theta / rho;
    double dk2 = 0.0;
    for (size_t i = 0; i < n; ++i) {
      const double dk = w[i] / rho;
      dk2 += dk * dk;
      // x and dk need the old w, so w is overwritten last.
      r.x[i] += t1 * w[i];
      w[i] = v[i] + t2 * w[i];
    }
    ddnorm += dk2;

    const double delta = sn2 * rho, gambar = -cs2 * rho;
    const double rhs = phi - delta * z;
    const double zbar = rhs / gambar;
    // Estimates the norm of x without a pass over it. In the first pass this is |phi / rho|, the
    // exact length of the single step along the unit vector w.
    const double xnorm = std::sqrt(xxnorm + zbar * zbar);
    const double gamma = std::hypot(gambar, theta);
    cs2 = gambar / gamma;
    sn2 = theta / gamma;
    z = rhs / gamma;
    xxnorm += z * z;

    acond = anorm * std::sqrt(ddnorm);
    rnorm = std::fabs(phibar);
    arnorm = alpha * std::fabs(tau);

    const double test1 = rnorm / bnorm;
    const double test2 = arnorm / (anorm * rnorm + eps);
    const double test3 = 1.0 / (acond + eps);
    const double tt1 = test1 / (1.0 + anorm * xnorm / bnorm);
    const double rtol = opt.btol + opt.atol * anorm * xnorm / bnorm;

    // Later tests overwrite earlier ones, so the lowest number wins: a run that meets the residual
    // test on its last allowed pass reports 1, not 7.
    if (r.itn >= iter_lim) r.istop = 7;
    if (1.0 + test3 <= 1.0) r.istop = 6;
    if (1.0 + test2 <= 1.0) r.istop = 5;
    if (1.0 + tt1 <= 1.0) r.istop = 4;
    if (test3 <= ctol) r.istop = 3;
    if (test2 <= opt.atol) r.istop = 2;
    if (test1 <= rtol) r.istop = 1;
    if (r.istop != 0) break;
  }
  return r;
}

}  // namespace velmora
