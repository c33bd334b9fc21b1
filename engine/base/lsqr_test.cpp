/*
 * Checks the solver against a dense QR solution and on a zero right-hand side, then checks the
 * seeded generator's draws. The solver tests supply the matrix as a pair of callbacks, which must
 * be exact transposes of each other for the iteration to hold.
 */
#include "base/lsqr.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include <Eigen/Dense>

#include "base/seeded_random.hpp"

namespace velmora {
namespace {

// An overdetermined, moderately conditioned system: LSQR reaches the dense least-squares
// solution.
TEST(Lsqr, MatchesDenseLeastSquares) {
  const int m = 60, n = 8;
  Eigen::MatrixXd A(m, n);
  Eigen::VectorXd b(m);
  std::mt19937_64 g(3);
  std::normal_distribution<double> N(0.0, 1.0);
  for (int i = 0; i < m; ++i) {
    // Column j is scaled by 1 + j, so the columns differ in size by up to about 8.
    for (int j = 0; j < n; ++j) A(i, j) = N(g) * (1.0 + j);
    b(i) = N(g);
  }
  const Eigen::VectorXd ref = A.colPivHouseholderQr().solve(b);
  auto av = [&](const double* x, double* y) {
    Eigen::Map<Eigen::VectorXd>(y, m) = A * Eigen::Map<const Eigen::VectorXd>(x, n);
  };
  auto atv = [&](const double* y, double* x) {
    Eigen::Map<Eigen::VectorXd>(x, n) = A.transpose() * Eigen::Map<const Eigen::VectorXd>(y, m);
  };
  LsqrOptions o;
  // Far below the 1e-9 compared with later, so that stopping early does not decide the result.
  o.atol = o.btol = 1e-12;
  o.iter_lim = 200;
  const LsqrResult r = lsqr(m, n, av, atv, b.data(), o);
  for (int j = 0; j < n; ++j) EXPECT_NEAR(r.x[j], ref(j), 1e-9) << j;
  EXPECT_GT(r.istop, 0);
}

TEST(Lsqr, ZeroRightHandSideGivesZero) {
  const double b[3] = {0, 0, 0};
  auto av = [](const double* x, double* y) {
    y[0] = x[0];
    y[1] = x[1];
    y[2] = x[0] + x[1];
  };
  // The transpose of the matrix with rows (1, 0), (0, 1) and (1, 1) that av applies.
  auto atv = [](const double* y, double* x) {
    x[0] = y[0] + y[2];
    x[1] = y[1] + y[2];
  };
  const LsqrResult r = lsqr(3, 2, av, atv, b);
  EXPECT_EQ(r.x[0], 0.0);
  EXPECT_EQ(r.x[1], 0.0);
  // No pass was made: the solver returned before its loop.
  EXPECT_EQ(r.itn, 0);
}

TEST(SeededRandom, ChoiceIsDistinctInRangeAndRepeatable) {
  SeededRandom a(7), b(7), c(8);
  const auto x = a.choice(1000, 500), y = b.choice(1000, 500), z = c.choice(1000, 500);
  EXPECT_EQ(x, y);
  EXPECT_NE(x, z);
  std::vector<char> seen(1000, 0);
  for (long long v : x) {
    ASSERT_GE(v, 0);
    ASSERT_LT(v, 1000);
    // A repeated draw would find its mark already set.
    EXPECT_FALSE(seen[(size_t)v]);
    seen[(size_t)v] = 1;
  }
  // the whole population is a permutation
  auto all = a.choice(5, 5);
  std::sort(all.begin(), all.end());
  EXPECT_EQ(all, (std::vector<long long>{0, 1, 2, 3, 4}));
  // Four distinct values cannot be drawn from three.
  EXPECT_THROW(a.choice(3, 4), ValueError);
}

}  // namespace
}  // namespace velmora
