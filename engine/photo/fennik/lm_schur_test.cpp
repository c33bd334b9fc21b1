/*
 * Checks the least-squares solver fk::lm_schur on synthetic aerial surveys whose true solution is
 * known. Survey builds a scene from a seed, projects ground points into the cameras to make
 * observations, and supplies both the residuals and their sparsity pattern, which must agree on
 * row order and column layout. The tests start the solver at the truth or near it, compare results
 * across dense and sparse solving, row subsets, threads and processor affinity, and then check
 * evaluation counts, stopping and rejected input.
 */
#include "photo/fennik/lm_schur.hpp"

#include <gtest/gtest.h>

#include <Eigen/Dense>

#include <cmath>
#include <random>
#include <stdexcept>

#include <sched.h>

#include "base/errors.hpp"

namespace fk = velmora::fennik;
using i64 = std::int64_t;

namespace {

Eigen::Matrix3d rot(const Eigen::Vector3d& w) {
  const double th = w.norm();
  // Avoids dividing by a zero norm; a zero correction therefore gives exactly the identity and
  // leaves R0 as it is.
  if (th < 1e-9) return Eigen::Matrix3d::Identity();
  return Eigen::AngleAxisd(th, w / th).toRotationMatrix();
}

// A small survey bundle problem: cameras in strips looking down, ground points, pixel
// residuals with one shared focal factor, position priors on every camera and a focal
// prior. Rows can be evaluated on their own.
struct Survey : fk::LmProblem {
  int ncam = 0, npts = 0;
  // Focal length in pixels. The unknown x[6 * ncam] is a relative correction to it: 0.001 means
  // 1001.
  double f0 = 1000.0;
  std::vector<Eigen::Matrix3d> R0;
  std::vector<Eigen::Vector3d> C0;
  // Observation k sees point op[k] in camera oc[k] at pixel uv[k], so the three vectors must grow
  // together.
  std::vector<int> oc, op;
  std::vector<Eigen::Vector2d> uv;
  Eigen::VectorXd truth;
  bool subsets = true;
  bool conc = true;

  // Unknowns ahead of the points: per camera a rotation vector and a position offset, then the
  // focal correction. Point p starts at nb() + 3 * p.
  i64 nb() const { return 6 * ncam + 1; }
  i64 rows() const { return 2 * (i64)oc.size() + 3 * ncam + 1; }

  Survey(int nx, int ny, int pts, double noise, unsigned seed) {
    std::mt19937 g(seed);
    std::normal_distribution<double> n01(0, 1);
    std::uniform_real_distribution<double> u01(0, 1);
    Eigen::Matrix3d nadir;
    // Flips y and z, so an untilted camera 60 above a ground point sees it at depth +60.
    nadir << 1, 0, 0, 0, -1, 0, 0, 0, -1;
    for (int j = 0; j < ny; ++j)
      for (int i = 0; i < nx; ++i) {
        R0.push_back(rot(Eigen::Vector3d(n01(g), n01(g), n01(g)) * 0.02) * nadir);
        C0.push_back(Eigen::Vector3d(i * 15.0, j * 25.0, 60.0 + n01(g)));
      }
    ncam = nx * ny;
    std::vector<Eigen::Vector3d> X;
    for (int p = 0; p < pts; ++p) {
      Eigen::Vector3d x(u01(g) * (nx - 1) * 15.0, u01(g) * (ny - 1) * 25.0, (u01(g) - 0.5) * 6.0);
      int seen = 0;
      std::vector<std::pair<int, Eigen::Vector2d>> o;
      for (int c = 0; c < ncam; ++c) {
        const Eigen::Vector3d xc = R0[(size_t)c].transpose() * (x - C0[(size_t)c]);
        const Eigen::Vector2d q(f0 * xc.x() / xc.z(), f0 * xc.y() / xc.z());
        // Without tilt, at depth 60, the limits reach 36 along x (1000 * 36 / 60 = 600) and 27
        // along y, so cameras 15 and 25 apart share points.
        if (xc.z() > 0 && std::abs(q.x()) < 600 && std::abs(q.y()) < 450) {
          o.push_back({c, q + Eigen::Vector2d(n01(g), n01(g)) * noise});
          ++seen;
        }
      }
      // One view gives two equations for three coordinates. Skipping before npts advances keeps
      // point numbers gapless, so npts may end below pts.
      if (seen < 2) continue;
      for (auto& e : o) {
        oc.push_back(e.first);
        op.push_back(npts);
        uv.push_back(e.second);
      }
      X.push_back(x);
      ++npts;
    }
    // Camera and focal unknowns are corrections to R0, C0 and f0, so their true values are zero.
    truth = Eigen::VectorXd::Zero(nb() + 3 * npts);
    for (int p = 0; p < npts; ++p) truth.segment<3>(nb() + 3 * p) = X[(size_t)p];
  }

  // Mirrors what row() reads: an observation row has 6 + 1 + 3 = 10 columns, a position prior one,
  // the focal prior one. A new dependence in row() needs its column here as well.
  fk::JacobianPattern pattern() const {
    std::vector<std::pair<i64, i64>> rc;
    for (size_t k = 0; k < oc.size(); ++k)
      for (i64 r = 2 * (i64)k; r < 2 * (i64)k + 2; ++r) {
        for (int q = 0; q < 6; ++q) rc.push_back({r, 6 * oc[k] + q});
        rc.push_back({r, 6 * ncam});
        for (int q = 0; q < 3; ++q) rc.push_back({r, nb() + 3 * op[k] + q});
      }
    const i64 base = 2 * (i64)oc.size();
    for (int c = 0; c < ncam; ++c)
      for (int q = 0; q < 3; ++q) rc.push_back({base + 3 * c + q, 6 * c + 3 + q});
    rc.push_back({base + 3 * ncam, 6 * ncam});
    return fk::JacobianPattern::from_pairs(rows(), nb() + 3 * npts, rc);
  }

  // Writes f[r] alone and changes no member, so rows can be evaluated in any order and from
  // several threads.
  void row(const double* x, i64 r, double* f) const {
    const i64 nobs = (i64)oc.size();
    if (r < 2 * nobs) {
      const i64 k = r / 2;
      const int c = oc[(size_t)k];
      Eigen::Map<const Eigen::Matrix<double, 6, 1>> cp(x + 6 * c);
      const Eigen::Matrix3d R = rot(cp.head<3>()) * R0[(size_t)c];
      const Eigen::Vector3d C = C0[(size_t)c] + cp.tail<3>();
      const Eigen::Vector3d X(x[nb() + 3 * op[(size_t)k]], x[nb() + 3 * op[(size_t)k] + 1],
                              x[nb() + 3 * op[(size_t)k] + 2]);
      const Eigen::Vector3d xc = R.transpose() * (X - C);
      const double fl = f0 * (1.0 + x[6 * ncam]);
      f[r] = r % 2 == 0 ? fl * xc.x() / xc.z() - uv[(size_t)k].x()
                        : fl * xc.y() / xc.z() - uv[(size_t)k].y();
    } else if (r < 2 * nobs + 3 * ncam) {
      // Splits into camera and axis: q = 7 is camera 2, axis 1, which reads x[16].
      const i64 q = r - 2 * nobs;
      f[r] = 10.0 * x[6 * (q / 3) + 3 + q % 3];
    } else {
      f[r] = 100.0 * x[6 * ncam];
    }
  }
  void residuals(const double* x, double* f) override {
    for (i64 r = 0; r < rows(); ++r) row(x, r, f);
  }
  bool row_subsets() const override { return subsets; }
  // Values land at their full row numbers in f, not packed into the first n places.
  void residual_rows(const double* x, const i64* rows_, size_t n, double* f) override {
    for (size_t k = 0; k < n; ++k) row(x, rows_[k], f);
  }
  bool concurrent() const override { return conc; }
};

Eigen::VectorXd perturbed(const Survey& s, unsigned seed) {
  std::mt19937 g(seed);
  std::normal_distribution<double> n01(0, 1);
  Eigen::VectorXd x = s.truth;
  // Camera and focal corrections move by about 0.001, point coordinates by about 0.3.
  for (i64 j = 0; j < x.size(); ++j) x[j] += (j < s.nb() ? 1e-3 : 0.3) * n01(g);
  return x;
}

}  // namespace

TEST(LmSchur, ConvergesToTheTruthFromAPerturbedStart) {
  Survey s(5, 3, 60, 0.0, 1);
  fk::LmOptions opt;
  opt.max_iter = 50;
  // Runs the same problem twice; a dense_max of 0 must force the sparse path, while 100000 lies
  // far above the 91 camera and focal unknowns.
  for (i64 dense_max : {i64(100000), i64(0)}) {
    opt.dense_max = dense_max;
    fk::LmResult r = fk::lm_schur(s, perturbed(s, 2), s.pattern(), s.nb(), s.npts, opt);
    EXPECT_EQ(r.sparse, dense_max == 0);
    EXPECT_LT((r.x - s.truth).cwiseAbs().maxCoeff(), 1e-6);
    EXPECT_LT(r.cost, 1e-12);
  }
}

TEST(LmSchur, DenseSparseRowsAndThreadsGiveTheSameStep) {
  Survey s(6, 3, 120, 0.5, 3);
  const Eigen::VectorXd x0 = perturbed(s, 4);
  const fk::JacobianPattern S = s.pattern();
  fk::LmOptions opt;
  opt.max_iter = 1;
  opt.threads = 1;
  // The reference run uses one thread and evaluates whole residual vectors.
  s.subsets = false;
  s.conc = false;
  const fk::LmResult full = fk::lm_schur(s, x0, S, s.nb(), s.npts, opt);
  EXPECT_EQ(full.nfev, 12);
  s.subsets = true;
  const fk::LmResult rows = fk::lm_schur(s, x0, S, s.nb(), s.npts, opt);
  // Row subsets change nothing in the Jacobian.
  EXPECT_EQ((rows.x - full.x).cwiseAbs().maxCoeff(), 0.0);
  s.conc = true;
  opt.threads = 4;
  const fk::LmResult thr = fk::lm_schur(s, x0, S, s.nb(), s.npts, opt);
  // With four threads a small rounding difference is accepted, unlike the exact match asked of row
  // subsets.
  EXPECT_LT((thr.x - full.x).cwiseAbs().maxCoeff(), 1e-9);
  opt.dense_max = 0;
  const fk::LmResult sp = fk::lm_schur(s, x0, S, s.nb(), s.npts, opt);
  EXPECT_TRUE(sp.sparse);
  EXPECT_LT((sp.x - full.x).cwiseAbs().maxCoeff(), 1e-9);
  // Evaluates the squared residual norm at the start; the cost after one iteration must lie below
  // it.
  EXPECT_LT(full.cost, [&] {
    Eigen::VectorXd f(s.rows());
    s.residuals(x0.data(), f.data());
    return f.squaredNorm();
  }());
}

TEST(LmSchur, LargeEliminationDoesNotDependOnTheProcessors) {
  // Enough points for the point elimination to sum its units in private copies: the
  // step must be the same bit for bit when the process may use one processor only.
  Survey s(6, 3, 2500, 0.5, 8);
  const Eigen::VectorXd x0 = perturbed(s, 9);
  const fk::JacobianPattern S = s.pattern();
  fk::LmOptions opt;
  opt.max_iter = 2;
  const fk::LmResult all = fk::lm_schur(s, x0, S, s.nb(), s.npts, opt);
  cpu_set_t old, one;
  ASSERT_EQ(sched_getaffinity(0, sizeof(old), &old), 0);
  CPU_ZERO(&one);
  // Picks the first processor the thread is already allowed to use, since processor 0 may be
  // outside its mask.
  for (int c = 0; c < CPU_SETSIZE; ++c)
    if (CPU_ISSET(c, &old)) {
      CPU_SET(c, &one);
      break;
    }
  ASSERT_EQ(sched_setaffinity(0, sizeof(one), &one), 0);
  const fk::LmResult pinned = fk::lm_schur(s, x0, S, s.nb(), s.npts, opt);
  // Restores the mask before the comparisons, so later tests are not confined to one processor.
  sched_setaffinity(0, sizeof(old), &old);
  EXPECT_EQ(pinned.nfev, all.nfev);
  EXPECT_EQ((pinned.x - all.x).cwiseAbs().maxCoeff(), 0.0);
}

TEST(LmSchur, CountsAndStops) {
  Survey s(3, 2, 20, 0.0, 5);
  const fk::JacobianPattern S = s.pattern();
  fk::LmOptions opt;
  opt.max_iter = 0;
  EXPECT_EQ(fk::lm_schur(s, s.truth, S, s.nb(), s.npts, opt).nfev, 1);
  opt.max_iter = 25;
  // Without noise the truth already fits the observations and priors, so the solver must return it
  // unchanged.
  const fk::LmResult r = fk::lm_schur(s, s.truth, S, s.nb(), s.npts, opt);
  EXPECT_EQ(r.nfev, 23);
  EXPECT_EQ(r.x, s.truth);
}

TEST(LmSchur, RejectsBrokenContracts) {
  Survey s(3, 2, 20, 0.0, 6);
  fk::JacobianPattern S = s.pattern();
  Eigen::VectorXd x = s.truth;
  x[x.size() - 1] = std::nan("");
  EXPECT_THROW(fk::lm_schur(s, x, S, s.nb(), s.npts), velmora::ValueError);
  // One column too many ahead of the points: the sizes no longer add up to the length of x.
  EXPECT_THROW(fk::lm_schur(s, s.truth, S, s.nb() + 1, s.npts), velmora::ValueError);
  // A residual touching two points.
  const i64 other = (s.op[0] + 1) % s.npts;
  // Overwrites the last column of row 0, which belongs to its own point, with the first column of
  // another point.
  S.indices[(size_t)S.indptr[1] - 1] = s.nb() + 3 * other;
  EXPECT_THROW(fk::lm_schur(s, s.truth, S, s.nb(), s.npts), velmora::ValueError);
  // Exceptions of the residuals pass through.
  fk::LmFunction bad([](const double*, double*) { throw std::runtime_error("stop"); });
  // Builds a fresh pattern because S was altered above.
  EXPECT_THROW(fk::lm_schur(bad, s.truth, s.pattern(), s.nb(), s.npts), std::runtime_error);
}
