#pragma once
// Damped Gauss-Newton (Levenberg-Marquardt with Marquardt's diagonal scaling) for
// problems made of `nb` densely coupled parameters followed by `npts` points of three
// coordinates, every residual depending on at most one point. Each damped system is
// solved exactly: the points are eliminated through their 3x3 blocks (Schur complement)
// and the reduced system over the dense parameters is factorised by Cholesky, dense
// (Eigen) for small systems and sparse supernodal (CHOLMOD) for large ones.
//
// The Jacobian is the forward-difference one of SciPy's approx_derivative("2-point")
// restricted to the sparsity pattern: step sqrt(eps) * sign(x) * max(1, |x|), one
// residual evaluation per group of columns that share no row.
#include <Eigen/Core>

#include <cstdint>
#include <functional>
#include <vector>

namespace velmora::fennik {

// Which parameters each residual may depend on, in compressed rows: residual i reads the
// columns indices[indptr[i] .. indptr[i + 1]). Entries outside are taken as zero.
struct JacobianPattern {
  std::int64_t rows = 0;
  std::int64_t cols = 0;
  std::vector<std::int64_t> indptr;   // rows + 1
  std::vector<std::int64_t> indices;  // any order within a row; duplicates are merged

  // Builds a pattern from (row, column) pairs.
  static JacobianPattern from_pairs(std::int64_t rows, std::int64_t cols,
                                    const std::vector<std::pair<std::int64_t, std::int64_t>>& rc);
};

// The residuals of a least-squares problem: m = pattern rows values for a vector of
// n = pattern cols parameters. Exceptions thrown here leave lm_schur unchanged.
class LmProblem {
 public:
  virtual ~LmProblem() = default;
  // All residuals at x into f.
  virtual void residuals(const double* x, double* f) = 0;
  // True when residual_rows is implemented: the listed rows at x are written to f[row],
  // other entries of f are left alone. A residual must then depend on nothing but its
  // pattern columns (the Jacobian is the same either way, only cheaper).
  virtual bool row_subsets() const { return false; }
  virtual void residual_rows(const double* x, const std::int64_t* rows, size_t n_rows, double* f) {}
  // True when residuals/residual_rows may run on several threads at once (each call
  // with its own x and f): Jacobian column groups are then evaluated in parallel.
  virtual bool concurrent() const { return false; }
};

// An LmProblem over a plain function (full evaluations only, one thread).
class LmFunction : public LmProblem {
 public:
  using Fn = std::function<void(const double* x, double* f)>;
  explicit LmFunction(Fn fn) : fn_(std::move(fn)) {}
  void residuals(const double* x, double* f) override { fn_(x, f); }

 private:
  Fn fn_;
};

struct LmOptions {
  int max_iter = 25;
  double ftol = 1e-10;  // stop when the relative cost decrease of a step falls below
  double xtol = 1e-10;  // stop when |dx| < xtol (|x| + xtol)
  double lam0 = 1e-4;   // starting damping factor
  // Reduced systems over at most this many dense parameters are factorised dense;
  // larger ones by sparse Cholesky.
  std::int64_t dense_max = 800;
  // Threads for the point elimination and the Jacobian groups (0: the processors this
  // process may use). The elimination sums its units in at most this many chunks (at most
  // 8), so its result depends on this value but not on the processors.
  int threads = 0;
};

struct LmResult {
  Eigen::VectorXd x;      // last accepted vector (x0 when none was accepted)
  std::int64_t nfev = 0;  // 1 + 10 per Jacobian + 1 per trial evaluation
  int iterations = 0;     // Jacobians taken
  double cost = 0.0;      // sum of squared residuals at x
  bool sparse = false;    // the reduced system was factorised by sparse Cholesky
};

// Minimises f(x).f(x) from x0 (length nb + 3 npts; point p's coordinates at nb + 3p ...).
// ValueError for a pattern of the wrong shape, a residual touching two points, or a
// non-finite x0 or starting residual.
LmResult lm_schur(LmProblem& fun, const Eigen::Ref<const Eigen::VectorXd>& x0,
                  const JacobianPattern& S, std::int64_t nb, std::int64_t npts,
                  const LmOptions& opt = {});

}  // namespace velmora::fennik
