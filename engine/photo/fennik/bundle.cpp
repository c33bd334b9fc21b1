#include "photo/fennik/bundle.hpp"

#include <ceres/ceres.h>
#include <ceres/rotation.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <exception>
#include <limits>
#include <memory>

#include "base/cpus.hpp"
#include "base/errors.hpp"
#include "base/pyparse.hpp"
#include "base/pool.hpp"

namespace velmora::fennik {

namespace {

constexpr double kFill = 1000.0;  // pixels, for a projection that is not finite

int eval_workers(long long nobs) {
  if (nobs < 20000) return 1;
  return std::min(4, usable_cpus());
}

// Brown model on normalised coordinates, then the pixel: the same arithmetic for the
// residual functions (T = double) and for the trust-region path's derivatives (Jets).
template <class T>
inline void project_normalised(T xn, T yn, const T* k, T fx, T fy, double cx, double cy, T* uv) {
  if (k) {
    const T r2 = xn * xn + yn * yn;
    const T fac = 1.0 + k[0] * r2 + k[1] * r2 * r2;
    const T dx = 2.0 * k[2] * xn * yn + k[3] * (r2 + 2.0 * xn * xn);
    const T dy = k[2] * (r2 + 2.0 * yn * yn) + 2.0 * k[3] * xn * yn;
    const T xd = xn * fac + dx;
    const T yd = yn * fac + dy;
    xn = xd;
    yn = yd;
  }
  uv[0] = fx * xn + cx;
  uv[1] = fy * yn + cy;
}

inline double value_of(double v) { return v; }
template <int N>
inline double value_of(const ceres::Jet<double, N>& v) {
  return v.a;
}

}  // namespace

// ---------------------------------------------------------------- keypoints

Eigen::Vector2d keypoint(const ImageFeatures& f, int k) {
  const cv::Mat& m = f.pts;
  if (k < 0 || k >= m.rows || m.cols < 2)
    throw IndexError("keypoint index " + std::to_string(k) + " is out of bounds for " +
                     std::to_string(m.rows) + " keypoints");
  if (m.depth() == CV_64F) return {m.at<double>(k, 0), m.at<double>(k, 1)};
  if (m.depth() == CV_32F) return {(double)m.at<float>(k, 0), (double)m.at<float>(k, 1)};
  throw TypeError("keypoints must be float32 or float64");
}

// ---------------------------------------------------------------- residual model

BaProblem::Unpacked BaProblem::unpack(const Eigen::VectorXd& x) const {
  if (x.size() != n_params())
    throw ValueError("parameter vector has " + std::to_string(x.size()) + " entries, expected " +
                     std::to_string(n_params()));
  return {Eigen::Map<const CamParams>(x.data(), nc, 6), x[6 * nc],
          Eigen::Map<const Points3>(x.data() + nb(), npts, 3)};
}

void BaProblem::fun_raw(const Eigen::VectorXd& x, Eigen::VectorXd& r) const {
  Unpacked u = unpack(x);
  const double sf = u.sf;
  const double* k = est_k ? x.data() + 6 * nc + 1 : nullptr;
  const double pu = est_pp ? x[6 * nc + 5] : 0.0, pv = est_pp ? x[6 * nc + 6] : 0.0;
  std::vector<Eigen::Matrix3d> Rt((size_t)nc);
  std::vector<Eigen::Vector3d> C((size_t)nc);
  for (int i = 0; i < nc; ++i) {
    Eigen::Vector3d w = u.cam.block<1, 3>(i, 0).transpose();
    Rt[i] = (rodrigues(w) * R0[i]).transpose();
    C[i] = C0[i] + u.cam.block<1, 3>(i, 3).transpose();
  }
  r.resize(n_resid());
  double* rr = r.data();
  auto project_range = [&](long long j0, long long j1) {
    for (long long j = j0; j < j1; ++j) {
      const int i = obs_c[j];
      const Eigen::Vector3d Xc = Rt[i] * (u.pts.row(obs_p[j]).transpose() - C[i]);
      const double z = Xc[2];
      double uv[2];
      project_normalised<double>(Xc[0] / z, Xc[1] / z, k, f0[i] * (1.0 + sf), fy0[i] * (1.0 + sf),
                                 est_pp ? cx[i] + ppm[i] * pu : cx[i],
                                 est_pp ? cy[i] + ppm[i] * pv : cy[i], uv);
      const double du = uv[0] - obs_uv[2 * j];
      const double dv = uv[1] - obs_uv[2 * j + 1];
      rr[2 * j] = std::isfinite(du) ? du : kFill;
      rr[2 * j + 1] = std::isfinite(dv) ? dv : kFill;
    }
  };
  const int workers = eval_workers(nobs);
  if (workers <= 1) {
    project_range(0, nobs);
  } else {
    const long long chunk = 8192;
    const long long nchunks = (nobs + chunk - 1) / chunk;
    parallel_for((size_t)nchunks, workers, [&](size_t c) {
      project_range((long long)c * chunk, std::min(nobs, (long long)(c + 1) * chunk));
    });
  }
  long long at = 2 * nobs;
  for (int i = 0; i < nc; ++i)
    for (int a = 0; a < 3; ++a) rr[at + 3 * i + a] = u.cam(i, a) / sig_w;
  at += 3LL * nc;
  for (int i = 0; i < nc; ++i)
    for (int a = 0; a < 3; ++a) rr[at + 3 * i + a] = u.cam(i, 3 + a) / sig_c[i][a];
  at += 3LL * nc;
  rr[at++] = sf / sig_f;
  if (est_k) {
    rr[at++] = k[0] / SIG_K;
    rr[at++] = k[1] / SIG_K;
    rr[at++] = k[2] / SIG_P;
    rr[at++] = k[3] / SIG_P;
  }
  if (est_pp) {
    rr[at++] = pu / SIG_PP;
    rr[at++] = pv / SIG_PP;
  }
  if (has_dz) rr[at++] = x[6 * nc + NGB] / SIG_DZ;
  control_residuals(*this, x, r, at);
}

bool BaProblem::poll_cancel() {
  if (!cancel) return false;
  auto now = std::chrono::steady_clock::now();
  if (std::chrono::duration<double>(now - t_chk).count() > poll_interval) {
    t_chk = std::chrono::steady_clock::now();
    if (cancel()) return true;
  }
  return false;
}

void BaProblem::fun(const Eigen::VectorXd& x, Eigen::VectorXd& r) {
  if (poll_cancel()) throw Cancelled();
  fun_raw(x, r);
  for (long long e = 0; e < 2 * nobs; ++e) r[e] *= wsq[e];
}

Eigen::VectorXd BaProblem::obs_errors(const Eigen::VectorXd& x) const {
  Eigen::VectorXd r = fun_raw(x);
  Eigen::VectorXd e(nobs);
  for (long long j = 0; j < nobs; ++j) e[j] = std::hypot(r[2 * j], r[2 * j + 1]);
  return e;
}

void BaProblem::huber_reweight(const Eigen::VectorXd& x, double scale) {
  Eigen::VectorXd e = obs_errors(x);
  for (long long j = 0; j < nobs; ++j) {
    const double w = e[j] <= scale ? 1.0 : scale / std::max(e[j], 1e-9);
    const double s = std::sqrt(w);
    wsq[2 * j] = s * wbase[2 * j];
    wsq[2 * j + 1] = s * wbase[2 * j];
  }
}

JacobianPattern BaProblem::sparsity() const {
  JacobianPattern S;
  S.rows = n_resid();
  S.cols = n_params();
  S.indptr.assign((size_t)S.rows + 1, 0);
  const long long gl0 = 6LL * nc;
  // Observation rows: camera, all globals, the point; already in column order.
  std::vector<std::pair<long long, long long>> extra;
  control_sparsity(*this, extra);
  std::sort(extra.begin(), extra.end());
  const long long per_obs = 6 + NG + 3;
  S.indices.reserve((size_t)(2 * nobs * per_obs + 6LL * nc + NG + extra.size()));
  long long row = 0;
  for (long long j = 0; j < nobs; ++j) {
    for (int h = 0; h < 2; ++h) {
      for (int q = 0; q < 6; ++q) S.indices.push_back(6LL * obs_c[j] + q);
      for (int q = 0; q < NG; ++q) S.indices.push_back(gl0 + q);
      for (int q = 0; q < 3; ++q) S.indices.push_back(point_col(obs_p[j]) + q);
      S.indptr[++row] = (std::int64_t)S.indices.size();
    }
  }
  for (int i = 0; i < nc; ++i)
    for (int q = 0; q < 3; ++q) {
      S.indices.push_back(6LL * i + q);
      S.indptr[++row] = (std::int64_t)S.indices.size();
    }
  for (int i = 0; i < nc; ++i)
    for (int q = 0; q < 3; ++q) {
      S.indices.push_back(6LL * i + 3 + q);
      S.indptr[++row] = (std::int64_t)S.indices.size();
    }
  for (int q = 0; q < NG; ++q) {
    S.indices.push_back(gl0 + q);
    S.indptr[++row] = (std::int64_t)S.indices.size();
  }
  size_t e = 0;
  for (; row < S.rows; ++row) {
    while (e < extra.size() && extra[e].first == row) S.indices.push_back(extra[e++].second);
    S.indptr[row + 1] = (std::int64_t)S.indices.size();
  }
  return S;
}

// ---------------------------------------------------------------- set-up

BaProblem make_problem(const BaSettings& s, const std::vector<scene::Camera>& cams,
                       const std::vector<ImageFeatures>& feats, const std::vector<Track>& tracks,
                       const Points3& X0, const BundleOptions& opt, Eigen::VectorXd* x0) {
  BaProblem P;
  P.nc = (int)cams.size();
  P.npts_t = (int)tracks.size();
  if (X0.rows() != (Eigen::Index)tracks.size())
    throw ValueError("X0 has " + std::to_string(X0.rows()) + " rows for " +
                     std::to_string(tracks.size()) + " tracks");
  for (size_t t = 0; t < tracks.size(); ++t) {
    for (const Obs& o : tracks[t]) {
      if (o.first < 0 || o.first >= P.nc || (size_t)o.first >= feats.size())
        throw IndexError("image index " + std::to_string(o.first) + " is out of range");
      Eigen::Vector2d uv = keypoint(feats[o.first], o.second);
      P.obs_c.push_back(o.first);
      P.obs_p.push_back((int)t);
      P.obs_uv.push_back(uv[0]);
      P.obs_uv.push_back(uv[1]);
    }
  }
  P.nobs_t = (long long)P.obs_c.size();
  P.wbase.assign((size_t)(2 * P.nobs_t), 1.0);
  std::vector<double> start(X0.data(), X0.data() + X0.size());
  setup_control(P, opt.drimble, opt.hctl, start);
  P.npts = P.npts_t + P.ng;
  P.nobs = (long long)P.obs_c.size();
  P.est_k = opt.est_k;
  P.has_dz = P.ng > 0 || P.nh > 0;
  P.est_pp = false;
  if (P.est_k && opt.pp_free.size() == cams.size())
    for (char c : opt.pp_free) P.est_pp = P.est_pp || c;
  if (P.est_pp)
    for (char c : opt.pp_free) P.ppm.push_back(c ? 1.0 : 0.0);
  P.NGB = P.est_k ? (P.est_pp ? 7 : 5) : 1;
  P.NG = P.NGB + (P.has_dz ? 1 : 0);
  for (const scene::Camera& c : cams) {
    P.R0.push_back(c.R);
    P.C0.push_back(c.C);
    P.f0.push_back(c.K(0, 0));
    P.fy0.push_back(c.K(1, 1));
    P.cx.push_back(c.K(0, 2));
    P.cy.push_back(c.K(1, 2));
    P.sig_c.push_back(position_sigmas(c.sigma));
  }
  P.sig_f = opt.sig_f ? *opt.sig_f : s.FOCAL_SIGMA;

  if (x0) {
    Eigen::VectorXd& x = *x0;
    x = Eigen::VectorXd::Zero(P.n_params());
    if (opt.params0) {
      if (opt.params0->size() != 6LL * P.nc)
        throw ValueError("params0 has " + std::to_string(opt.params0->size()) +
                         " values, expected " + std::to_string(6LL * P.nc));
      x.head(6LL * P.nc) = *opt.params0;
    }
    x[6LL * P.nc] = opt.sf0;
    if (P.est_k) {
      if (opt.k0.size() < 2) throw ValueError("k0 needs two or four lens terms");
      x[6LL * P.nc + 1] = opt.k0[0];
      x[6LL * P.nc + 2] = opt.k0[1];
      if (opt.k0.size() > 2) {
        if (opt.k0.size() < 4) throw ValueError("k0 needs two or four lens terms");
        x[6LL * P.nc + 3] = opt.k0[2];
        x[6LL * P.nc + 4] = opt.k0[3];
      }
    }
    if (P.est_pp) {
      x[6LL * P.nc + 5] = opt.pp0[0];
      x[6LL * P.nc + 6] = opt.pp0[1];
    }
    std::copy(start.begin(), start.end(), x.data() + P.nb());
  }
  P.wsq = P.wbase;
  P.cancel = opt.cancel;
  P.poll_interval = opt.poll_interval;
  P.t_chk = std::chrono::steady_clock::now();
  return P;
}

// ---------------------------------------------------------------- exact path

namespace {

// The weighted residuals for the exact solver. Evaluations run one at a time (the
// cancel clock is shared); each one spreads its observations over the pool.
class BaLmProblem : public LmProblem {
 public:
  explicit BaLmProblem(BaProblem& p) : P(p), x_((Eigen::Index)p.n_params()) {}
  void residuals(const double* x, double* f) override {
    std::copy(x, x + x_.size(), x_.data());
    P.fun(x_, r_);
    std::copy(r_.data(), r_.data() + r_.size(), f);
  }

 private:
  BaProblem& P;
  Eigen::VectorXd x_, r_;
};

// ---------------------------------------------------------------- trust-region path

struct CeresCancel : ceres::EvaluationCallback, ceres::IterationCallback {
  explicit CeresCancel(BaProblem& p) : P(p) {}
  void PrepareForEvaluation(bool, bool) override {
    if (stop.load()) return;
    try {
      if (P.poll_cancel()) stop.store(true);
    } catch (...) {
      error = std::current_exception();
      stop.store(true);
    }
  }
  ceres::CallbackReturnType operator()(const ceres::IterationSummary&) override {
    return stop.load() ? ceres::SOLVER_ABORT : ceres::SOLVER_CONTINUE;
  }
  BaProblem& P;
  std::atomic<bool> stop{false};
  std::exception_ptr error;
};

template <bool WithK>
struct ReprojCost {
  const BaProblem* P;
  long long j;

  template <class T>
  bool eval(const T* cam, const T* sf, const T* k, const T* X, T* r, const T* pp = nullptr) const {
    const int i = P->obs_c[j];
    const Eigen::Vector3d& C0 = P->C0[i];
    T d[3] = {X[0] - (C0[0] + cam[3]), X[1] - (C0[1] + cam[4]), X[2] - (C0[2] + cam[5])};
    // R = Rot(w) R0, so R^T d = R0^T Rot(-w) d.
    T mw[3] = {-cam[0], -cam[1], -cam[2]};
    T y[3];
    ceres::AngleAxisRotatePoint(mw, d, y);
    const Eigen::Matrix3d& R0 = P->R0[i];
    T Xc[3];
    for (int a = 0; a < 3; ++a) Xc[a] = R0(0, a) * y[0] + R0(1, a) * y[1] + R0(2, a) * y[2];
    T uv[2];
    project_normalised<T>(Xc[0] / Xc[2], Xc[1] / Xc[2], k, P->f0[i] * (1.0 + sf[0]),
                          P->fy0[i] * (1.0 + sf[0]), P->cx[i], P->cy[i], uv);
    if (pp) {
      uv[0] += P->ppm[i] * pp[0];
      uv[1] += P->ppm[i] * pp[1];
    }
    for (int a = 0; a < 2; ++a) {
      T e = uv[a] - P->obs_uv[2 * j + a];
      if (!std::isfinite(value_of(e))) e = T(kFill);
      r[a] = e * P->wsq[2 * j + a];
    }
    return true;
  }
  template <class T>
  bool operator()(const T* cam, const T* sf, const T* X, T* r) const {
    return eval<T>(cam, sf, nullptr, X, r);
  }
  template <class T>
  bool operator()(const T* cam, const T* sf, const T* k, const T* X, T* r) const {
    return eval<T>(cam, sf, k, X, r);
  }
  template <class T>
  bool operator()(const T* cam, const T* sf, const T* k, const T* pp, const T* X, T* r) const {
    return eval<T>(cam, sf, k, X, r, pp);
  }
};

// A residual linear in up to two parameters: (sum of coef * x[block][index] - target).
class LinearCost : public ceres::CostFunction {
 public:
  struct Term {
    int block_size;
    int index;
    double coef;
  };
  LinearCost(std::vector<Term> terms, double target) : terms_(std::move(terms)), target_(target) {
    set_num_residuals(1);
    for (const Term& t : terms_) mutable_parameter_block_sizes()->push_back(t.block_size);
  }
  bool Evaluate(double const* const* params, double* r, double** jac) const override {
    double v = -target_;
    for (size_t b = 0; b < terms_.size(); ++b) v += terms_[b].coef * params[b][terms_[b].index];
    r[0] = v;
    if (jac)
      for (size_t b = 0; b < terms_.size(); ++b)
        if (jac[b]) {
          std::fill(jac[b], jac[b] + terms_[b].block_size, 0.0);
          jac[b][terms_[b].index] = terms_[b].coef;
        }
    return true;
  }

 private:
  std::vector<Term> terms_;
  double target_;
};

std::unique_ptr<ceres::LossFunction> make_loss(const std::string& loss, double scale) {
  if (loss == "linear") return nullptr;
  if (loss == "huber") return std::make_unique<ceres::HuberLoss>(scale);
  if (loss == "soft_l1") return std::make_unique<ceres::SoftLOneLoss>(scale);
  if (loss == "cauchy") return std::make_unique<ceres::CauchyLoss>(scale);
  if (loss == "arctan") return std::make_unique<ceres::ArctanLoss>(scale * scale);
  throw ValueError(
      "`loss` must be one of dict_keys(['linear', 'huber', 'soft_l1', 'cauchy', "
      "'arctan']) or a callable.");
}

// The trust-region problem over the parameter vector itself (Ceres works in place on x,
// which must not move while the object lives). Built once, solved once per pass: the
// reprojection costs read the current weights at every evaluation.
class CeresPath {
 public:
  CeresPath(BaProblem& P, Eigen::VectorXd& x, const std::string& loss, double f_scale,
            double lsmr_tol)
      : P_(P), cb_(P), lossf_(make_loss(loss, f_scale)), lsmr_tol_(lsmr_tol) {
    ceres::Problem::Options po;
    po.loss_function_ownership = ceres::DO_NOT_TAKE_OWNERSHIP;
    po.evaluation_callback = &cb_;
    problem_ = std::make_unique<ceres::Problem>(po);
    ceres::Problem& problem = *problem_;
    ceres::LossFunction* lf = lossf_.get();
    double* xd = x.data();
    const long long nc = P.nc;
    double* sf = xd + 6 * nc;
    double* kp = P.est_k ? xd + 6 * nc + 1 : nullptr;
    double* pp = P.est_pp ? xd + 6 * nc + 5 : nullptr;
    double* dz = P.has_dz ? xd + 6 * nc + P.NGB : nullptr;
    auto pt = [&](long long p) { return xd + P.point_col(p); };
    std::vector<char> in_problem((size_t)P.npts, 0);
    for (long long j = 0; j < P.nobs; ++j) {
      double* cam = xd + 6LL * P.obs_c[j];
      double* X = pt(P.obs_p[j]);
      in_problem[(size_t)P.obs_p[j]] = 1;
      if (pp) {
        auto* c = new ceres::AutoDiffCostFunction<ReprojCost<true>, 2, 6, 1, 4, 2, 3>(
            new ReprojCost<true>{&P, j});
        problem.AddResidualBlock(c, lf, cam, sf, kp, pp, X);
      } else if (P.est_k) {
        auto* c = new ceres::AutoDiffCostFunction<ReprojCost<true>, 2, 6, 1, 4, 3>(
            new ReprojCost<true>{&P, j});
        problem.AddResidualBlock(c, lf, cam, sf, kp, X);
      } else {
        auto* c = new ceres::AutoDiffCostFunction<ReprojCost<false>, 2, 6, 1, 3>(
            new ReprojCost<false>{&P, j});
        problem.AddResidualBlock(c, lf, cam, sf, X);
      }
    }
    // Priors and control rows: one scalar residual each, so a robust loss acts on every
    // row by itself.
    auto scalar = [&](double* block, int bs, int idx, double coef) {
      problem.AddResidualBlock(new LinearCost({{bs, idx, coef}}, 0.0), lf, block);
    };
    for (long long i = 0; i < nc; ++i)
      for (int a = 0; a < 3; ++a) scalar(xd + 6 * i, 6, a, 1.0 / P.sig_w);
    for (long long i = 0; i < nc; ++i)
      for (int a = 0; a < 3; ++a) scalar(xd + 6 * i, 6, 3 + a, 1.0 / P.sig_c[i][a]);
    scalar(sf, 1, 0, 1.0 / P.sig_f);
    if (kp) {
      const double sg[4] = {P.SIG_K, P.SIG_K, P.SIG_P, P.SIG_P};
      for (int a = 0; a < 4; ++a) scalar(kp, 4, a, 1.0 / sg[a]);
    }
    if (pp)
      for (int a = 0; a < 2; ++a) scalar(pp, 2, a, 1.0 / P.SIG_PP);
    if (dz) scalar(dz, 1, 0, 1.0 / P.SIG_DZ);
    for (int gi = 0; gi < P.ng; ++gi) {
      const long long p = P.npts_t + gi;
      in_problem[(size_t)p] = 1;
      for (int a = 0; a < 3; ++a) {
        const double s = P.gsig[3 * gi + a];
        if (a < 2)
          problem.AddResidualBlock(new LinearCost({{3, a, 1.0 / s}}, P.gX(gi, a) / s), lf, pt(p));
        else
          problem.AddResidualBlock(
              new LinearCost({{3, 2, 1.0 / s}, {1, 0, -1.0 / s}}, P.gX(gi, 2) / s), lf, pt(p), dz);
      }
    }
    for (int q = 0; q < P.nh; ++q) {
      const long long p = P.hi[q];
      in_problem[(size_t)p] = 1;
      problem.AddResidualBlock(
          new LinearCost({{3, 2, 1.0 / P.hsig}, {1, 0, -1.0 / P.hsig}}, P.hz[q] / P.hsig), lf,
          pt(p), dz);
    }
    // Points first in the elimination order: the Schur complement over the cameras.
    ordering_ = std::make_shared<ceres::ParameterBlockOrdering>();
    for (long long p = 0; p < P.npts; ++p)
      if (in_problem[(size_t)p]) ordering_->AddElementToGroup(pt(p), 0);
    for (long long i = 0; i < nc; ++i) ordering_->AddElementToGroup(xd + 6 * i, 1);
    ordering_->AddElementToGroup(sf, 1);
    if (kp) ordering_->AddElementToGroup(kp, 1);
    if (pp) ordering_->AddElementToGroup(pp, 1);
    if (dz) ordering_->AddElementToGroup(dz, 1);
  }

  // One solve from the current x; returns the residual evaluations it made.
  long long solve(int max_iter) {
    ceres::Solver::Options so;
    so.linear_solver_ordering = std::make_shared<ceres::ParameterBlockOrdering>(*ordering_);
    if (ceres::IsSparseLinearAlgebraLibraryTypeAvailable(ceres::SUITE_SPARSE)) {
      so.linear_solver_type = ceres::SPARSE_SCHUR;
      so.sparse_linear_algebra_library_type = ceres::SUITE_SPARSE;
    } else {
      so.linear_solver_type = ceres::ITERATIVE_SCHUR;
      so.preconditioner_type = ceres::SCHUR_JACOBI;
      so.eta = lsmr_tol_;
    }
    so.trust_region_strategy_type = ceres::LEVENBERG_MARQUARDT;
    so.jacobi_scaling = true;  // scaling by the Jacobian's column norms
    so.max_num_iterations = std::max(1, max_iter);
    so.function_tolerance = 1e-8;
    so.parameter_tolerance = 1e-8;
    so.gradient_tolerance = 1e-8;
    // One thread: Ceres sums the gradient and the reduced camera system in the order its
    // threads happen to finish, so a threaded solve differs in the last digits from run to
    // run, and a resumed run would not repeat the uninterrupted one. The exact solve is a
    // small part of a run's time.
    so.num_threads = 1;
    so.logging_type = ceres::SILENT;
    so.minimizer_progress_to_stdout = false;
    so.callbacks.push_back(&cb_);
    ceres::Solver::Summary summary;
    ceres::Solve(so, problem_.get(), &summary);
    if (cb_.error) std::rethrow_exception(cb_.error);
    if (cb_.stop.load()) throw Cancelled();
    // A failed solve keeps the parameters of its last accepted step, like any other.
    return std::max(1, summary.num_residual_evaluations);
  }

 private:
  BaProblem& P_;
  CeresCancel cb_;
  std::unique_ptr<ceres::LossFunction> lossf_;
  std::unique_ptr<ceres::Problem> problem_;
  std::shared_ptr<ceres::ParameterBlockOrdering> ordering_;
  double lsmr_tol_;
};

std::string fmt(const char* pattern, double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, pattern, v);
  return buf;
}

}  // namespace

// ---------------------------------------------------------------- driver

BundleResult bundle_adjust(const BaSettings& s, const std::vector<scene::Camera>& cams,
                           const std::vector<ImageFeatures>& feats,
                           const std::vector<Track>& tracks, const Points3& X0,
                           const BundleOptions& opt) {
  Eigen::VectorXd x0;
  BaProblem P = make_problem(s, cams, feats, tracks, X0, opt, &x0);
  const JacobianPattern S = opt.exact ? P.sparsity() : JacobianPattern{};
  const auto t0 = std::chrono::steady_clock::now();
  const bool huber = opt.loss == "huber";
  Eigen::VectorXd x = x0;
  long long nfev = 0;
  if (opt.exact) {
    BaLmProblem lp(P);
    const int passes = huber ? 4 : 1;
    for (int rd = 0; rd < passes; ++rd) {
      if (rd > 0) P.huber_reweight(x, opt.loss_scale);
      LmOptions lo;
      lo.max_iter = rd == 0 ? 14 : 8;
      LmResult lr = lm_schur(lp, x, S, P.nb(), P.npts, lo);
      x = std::move(lr.x);
      nfev += lr.nfev;
    }
  } else if (!P.fun_raw(x).allFinite()) {
    // As the exact solver does (and SciPy's least squares): a start whose residuals are
    // not finite is an error, not a silent no-op.
    throw ValueError("Residuals are not finite in the initial point.");
  } else if (huber) {
    const int per = std::max(8, opt.max_nfev / 3);
    CeresPath tr(P, x, "linear", 1.0, s.LSMR_TOL);
    for (int rd = 0; rd < 4; ++rd) {
      if (rd > 0) P.huber_reweight(x, opt.loss_scale);
      nfev += tr.solve(per);
    }
  } else {
    CeresPath tr(P, x, opt.loss, opt.loss_scale, s.LSMR_TOL);
    nfev += tr.solve(opt.max_nfev);
  }

  BundleResult res;
  res.nfev = nfev;
  auto u = P.unpack(x);
  res.cam = u.cam;
  res.sf = u.sf;
  if (P.est_k)
    for (int a = 0; a < 4; ++a) res.kk[a] = x[6LL * P.nc + 1 + a];
  res.pp = opt.pp0;
  if (P.est_pp) res.pp = {x[6LL * P.nc + 5], x[6LL * P.nc + 6]};
  if (P.nh > 0) {
    res.hctl = height_summary(P, x);
    report(opt.progress, height_line(*res.hctl));
  }
  Eigen::VectorXd err = P.obs_errors(x);
  if (P.ng > 0) {
    res.drimble = control_summary(P, x, err);
    report(opt.progress, control_line(*res.drimble, P.ng, opt.drimble->obs.size()));
  }
  res.pts = u.pts.topRows(P.npts_t);
  res.err = err.head(P.nobs_t);
  res.obs_c.assign(P.obs_c.begin(), P.obs_c.begin() + P.nobs_t);
  res.obs_p.assign(P.obs_p.begin(), P.obs_p.begin() + P.nobs_t);

  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::vector<double> ev(res.err.data(), res.err.data() + res.err.size());
  double ss = 0.0;
  for (double e : ev) ss += e * e;
  const double rms =
      ev.empty() ? std::numeric_limits<double>::quiet_NaN() : std::sqrt(ss / ev.size());
  std::string line = "  BA: " + std::to_string(P.nobs_t) + " quan sat, " +
                     std::to_string(P.npts_t) + " diem, " + std::to_string(nfev) + " vong, " +
                     fmt("%.0f", secs) + "s; sai so chieu lai trung vi " +
                     fmt("%.2f", median_of(ev)) + "px, RMS " + fmt("%.2f", rms) + "px";
  if (P.est_k)
    line += "; meo k1=" + fmt("%+.4f", res.kk[0]) + " k2=" + fmt("%+.4f", res.kk[1]) +
            " p1=" + fmt("%+.5f", res.kk[2]) + " p2=" + fmt("%+.5f", res.kk[3]);
  if (P.est_pp)
    line += "; tam anh " + fmt("%+.1f", res.pp[0]) + "," + fmt("%+.1f", res.pp[1]) + "px";
  line += "; tieu cu " + fmt("%+.2f", 100.0 * res.sf) + "%";
  report(opt.progress, line);
  return res;
}

// ---------------------------------------------------------------- settings

std::vector<long long> parse_ba_sub(const std::optional<std::string>& text) {
  if (!text || text->empty()) return {6000, 10000, 20000};
  std::vector<long long> out;
  size_t start = 0;
  for (;;) {
    size_t comma = text->find(',', start);
    std::string piece =
        text->substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    // Python's int() of the piece, with its errors.
    try {
      out.push_back(py_int_of(piece));
    } catch (const OverflowError&) {
      throw ValueError("VELMORA_BA_SUB: so qua lon: '" + piece + "'");
    }
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  if (out.size() < 3)
    throw ValueError(
        "VELMORA_BA_SUB phai co it nhat ba so nguyen (ngan sach diem cua ba giai "
        "doan dau), nhan duoc " +
        std::to_string(out.size()) + ": '" + *text + "'");
  return out;
}

}  // namespace velmora::fennik
