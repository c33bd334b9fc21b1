// Seconds per outer iteration of lm_schur on synthetic survey bundle problems: cameras
// in parallel strips looking down (80 % forward, 70 % side overlap at 100 m with a
// 3000 px focal length on 4000 x 3000 images), ground points seen by 2 to 10 of the
// cameras that cover them, pixel residuals with a shared focal factor, GPS position
// priors and a focal prior. Usage: lm_schur_bench [cameras ...] [--pts-per-cam N]
// [--iters K] [--threads T] [--dense-max D]
#include <Eigen/Dense>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "photo/fennik/lm_schur.hpp"

namespace fk = velmora::fennik;
using i64 = std::int64_t;

namespace {

// Generates a survey with known truth and times lm_schur on a perturbed copy of it. The Survey
// constructor draws poses and observations; afterwards the object serves as the solver's
// LmProblem, with row() as the single formula behind residuals() and residual_rows(). The
// parameter vector holds six values per camera, then one focal factor, then three coordinates per
// point from nb() on. pattern() and row() must agree on this layout and on the row order:
// observations, position priors, focal prior.
Eigen::Matrix3d rot(const Eigen::Vector3d& w) {
  const double th = w.norm();
  // A zero vector has no axis to divide out, so tiny angles return the identity.
  if (th < 1e-9) return Eigen::Matrix3d::Identity();
  return Eigen::AngleAxisd(th, w / th).toRotationMatrix();
}

struct Survey : fk::LmProblem {
  int ncam = 0, npts = 0;
  double f0 = 3000.0;
  std::vector<Eigen::Matrix3d> R0;
  std::vector<Eigen::Vector3d> C0;
  // Entry k of oc, op and uv gives the camera, the point and the measured pixel of observation k.
  std::vector<int> oc, op;
  std::vector<Eigen::Vector2d> uv;
  Eigen::VectorXd truth;
  // Atomic because concurrent() lets residual calls overlap.
  std::atomic<i64> rows_evaluated{0};

  i64 nb() const { return 6 * ncam + 1; }
  // 3 cameras with 10 observations give 20 + 9 + 1 = 30 rows.
  i64 rows() const { return 2 * (i64)oc.size() + 3 * ncam + 1; }

  Survey(int cams, int pts_per_cam, unsigned seed) {
    std::mt19937 g(seed);
    std::normal_distribution<double> n01(0, 1);
    std::uniform_real_distribution<double> u01(0, 1);
    const double along = 20.0, across = 40.0, H = 100.0;
    // 300 cameras give sqrt(120) = 10.95, so 11 strips of up to 28.
    const int strips = std::max(1, (int)std::lround(std::sqrt(cams / 2.5)));
    const int per = (cams + strips - 1) / strips;
    Eigen::Matrix3d nadir;
    nadir << 1, 0, 0, 0, -1, 0, 0, 0, -1;
    for (int s = 0; s < strips && ncam < cams; ++s)
      for (int i = 0; i < per && ncam < cams; ++i, ++ncam) {
        R0.push_back(rot(Eigen::Vector3d(n01(g), n01(g), n01(g)) * 0.02) * nadir);
        C0.push_back(Eigen::Vector3d(s * across, i * along, H + n01(g) * 0.5));
      }
    const double wx = (strips - 1) * across, wy = (per - 1) * along;
    const int want = pts_per_cam * ncam;
    std::vector<Eigen::Vector3d> X;
    std::vector<int> vis;
    std::vector<Eigen::Vector2d> q;
    for (int p = 0; p < want; ++p) {
      const Eigen::Vector3d x(u01(g) * wx, u01(g) * wy, (u01(g) - 0.5) * 8.0);
      vis.clear();
      q.clear();
      // Cameras near enough to see the point (footprint 133 x 100 m).
      for (int c = 0; c < ncam; ++c) {
        if (std::abs(C0[(size_t)c].x() - x.x()) > 70 || std::abs(C0[(size_t)c].y() - x.y()) > 55)
          continue;
        const Eigen::Vector3d xc = R0[(size_t)c].transpose() * (x - C0[(size_t)c]);
        const Eigen::Vector2d pix(f0 * xc.x() / xc.z(), f0 * xc.y() / xc.z());
        // Pixels are measured from the image centre here, hence the symmetric limits of half the
        // image size.
        if (xc.z() > 0 && std::abs(pix.x()) < 2000 && std::abs(pix.y()) < 1500) {
          vis.push_back(c);
          q.push_back(pix);
        }
      }
      if (vis.size() < 2) continue;
      // 4 covering cameras give 2 to 4 views, 15 give 2 to 10, and 2 give exactly 2.
      const int k = 2 + (int)(u01(g) * (std::min<size_t>(vis.size(), 10) - 1));
      std::vector<int> idx(vis.size());
      for (size_t i = 0; i < idx.size(); ++i) idx[i] = (int)i;
      // Shuffling indices keeps vis and q paired.
      std::shuffle(idx.begin(), idx.end(), g);
      for (int j = 0; j < k; ++j) {
        oc.push_back(vis[(size_t)idx[(size_t)j]]);
        // npts is still the index of this point, as it grows after the loop; dropped candidates
        // use no index.
        op.push_back(npts);
        uv.push_back(q[(size_t)idx[(size_t)j]] + Eigen::Vector2d(n01(g), n01(g)) * 0.5);
      }
      X.push_back(x);
      ++npts;
    }
    // Camera and focal entries are zero at the truth, since R0, C0 and f0 already hold the exact
    // values.
    truth = Eigen::VectorXd::Zero(nb() + 3 * npts);
    for (int p = 0; p < npts; ++p) truth.segment<3>(nb() + 3 * p) = X[(size_t)p];
  }

  fk::JacobianPattern pattern() const {
    std::vector<std::pair<i64, i64>> rc;
    rc.reserve(oc.size() * 20 + 4 * (size_t)ncam);
    // With 3 cameras, observation 2 of point 4 by camera 1 fills rows 4 and 5 at columns 6 to 11,
    // 18 and 31 to 33.
    for (size_t k = 0; k < oc.size(); ++k)
      for (i64 r = 2 * (i64)k; r < 2 * (i64)k + 2; ++r) {
        for (int j = 0; j < 6; ++j) rc.push_back({r, 6 * oc[k] + j});
        rc.push_back({r, 6 * ncam});
        for (int j = 0; j < 3; ++j) rc.push_back({r, nb() + 3 * op[k] + j});
      }
    const i64 base = 2 * (i64)oc.size();
    for (int c = 0; c < ncam; ++c)
      for (int j = 0; j < 3; ++j) rc.push_back({base + 3 * c + j, 6 * c + 3 + j});
    rc.push_back({base + 3 * ncam, 6 * ncam});
    return fk::JacobianPattern::from_pairs(rows(), nb() + 3 * npts, rc);
  }

  // Writes at index r of the full residual vector, so f must span rows() entries even when a
  // subset is asked for.
  void row(const double* x, i64 r, double* f) const {
    const i64 nobs = (i64)oc.size();
    if (r < 2 * nobs) {
      const i64 k = r / 2;
      const int c = oc[(size_t)k];
      Eigen::Map<const Eigen::Matrix<double, 6, 1>> cp(x + 6 * c);
      const Eigen::Matrix3d R = rot(cp.head<3>()) * R0[(size_t)c];
      const Eigen::Vector3d C = C0[(size_t)c] + cp.tail<3>();
      const double* P = x + nb() + 3 * op[(size_t)k];
      const Eigen::Vector3d xc = R.transpose() * (Eigen::Vector3d(P[0], P[1], P[2]) - C);
      // A factor of 0.001 turns 3000 px into 3003.
      const double fl = f0 * (1.0 + x[6 * ncam]);
      f[r] = r % 2 == 0 ? fl * xc.x() / xc.z() - uv[(size_t)k].x()
                        : fl * xc.y() / xc.z() - uv[(size_t)k].y();
    } else if (r < 2 * nobs + 3 * ncam) {
      // j = 7 is camera 2, axis 1, which reads x[16].
      const i64 j = r - 2 * nobs;
      f[r] = x[6 * (j / 3) + 3 + j % 3] / 0.05;  // RTK-grade position prior
    } else {
      f[r] = x[6 * ncam] / 0.004;
    }
  }
  void residuals(const double* x, double* f) override {
    for (i64 r = 0; r < rows(); ++r) row(x, r, f);
    rows_evaluated += rows();
  }
  bool row_subsets() const override { return true; }
  void residual_rows(const double* x, const i64* rs, size_t n, double* f) override {
    for (size_t k = 0; k < n; ++k) row(x, rs[k], f);
    rows_evaluated += (i64)n;
  }
  // Holds as long as row() just reads members and writes to the caller's f.
  bool concurrent() const override { return true; }
};

}  // namespace

int main(int argc, char** argv) {
  std::vector<int> sizes;
  int ppc = 30, iters = 3, threads = 0;
  long long dense_max = fk::LmOptions{}.dense_max;
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--pts-per-cam") && i + 1 < argc)
      ppc = std::atoi(argv[++i]);
    else if (!std::strcmp(argv[i], "--iters") && i + 1 < argc)
      iters = std::atoi(argv[++i]);
    else if (!std::strcmp(argv[i], "--threads") && i + 1 < argc)
      threads = std::atoi(argv[++i]);
    else if (!std::strcmp(argv[i], "--dense-max") && i + 1 < argc)
      dense_max = std::atoll(argv[++i]);
    else
      sizes.push_back(std::atoi(argv[i]));
  }
  if (sizes.empty()) sizes = {100, 300, 1000};
  std::printf("%8s %8s %10s %10s %8s %7s %12s %10s\n", "cameras", "points", "obs", "rows", "solver",
              "iters", "s/iteration", "cost ratio");
  for (int n : sizes) {
    Survey s(n, ppc, 7);
    std::mt19937 g(3);
    std::normal_distribution<double> n01(0, 1);
    Eigen::VectorXd x0 = s.truth;
    // Camera and focal entries move by about 0.002, point coordinates by about 0.5.
    for (i64 j = 0; j < x0.size(); ++j) x0[j] += (j < s.nb() ? 2e-3 : 0.5) * n01(g);
    const fk::JacobianPattern S = s.pattern();
    fk::LmOptions opt;
    opt.max_iter = iters;
    opt.threads = threads;
    opt.dense_max = dense_max;
    // Zero tolerances are there so that small progress does not end the run before max_iter and
    // the timing averages over the requested iterations.
    opt.ftol = 0.0;
    opt.xtol = 0.0;
    // The starting residual is taken before the clock starts and is the base of the printed cost
    // ratio.
    Eigen::VectorXd f0(s.rows());
    s.residuals(x0.data(), f0.data());
    const auto t0 = std::chrono::steady_clock::now();
    const fk::LmResult r = fk::lm_schur(s, x0, S, s.nb(), s.npts, opt);
    const double dt = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::printf("%8d %8d %10zu %10lld %8s %7d %12.3f %10.2e\n", s.ncam, s.npts, s.oc.size(),
                (long long)s.rows(), r.sparse ? "cholmod" : "dense", r.iterations,
                dt / std::max(1, r.iterations), r.cost / f0.squaredNorm());
    std::fflush(stdout);
  }
  return 0;
}
