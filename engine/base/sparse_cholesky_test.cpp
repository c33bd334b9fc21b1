/*
 * Solves with one analysed pattern under two sets of values, judging each by its residual, then
 * checks that a negative definite matrix is refused.
 */
#include <gtest/gtest.h>

#include <Eigen/Dense>

#include "base/sparse_cholesky.hpp"

// A banded SPD matrix through the sparse factor, against a dense solve, twice with
// different values on the same pattern.
TEST(SparseCholesky, SolvesAgainstDense) {
  const int n = 30;
  std::vector<long long> colptr{0}, rowidx;
  for (int c = 0; c < n; ++c) {
    // Starting at the diagonal stores the lower triangle only, rows ascending.
    for (int r = c; r < n; ++r)
      if (r - c <= 2 || r - c == 17) rowidx.push_back(r);
    colptr.push_back((long long)rowidx.size());
  }
  velmora::SparseCholesky chol(n, colptr, rowidx);
  for (double shift : {6.0, 40.0}) {
    Eigen::MatrixXd A = Eigen::MatrixXd::Zero(n, n);
    std::vector<double> vals;
    for (int c = 0; c < n; ++c)
      for (long long k = colptr[c]; k < colptr[c + 1]; ++k) {
        long long r = rowidx[(size_t)k];
        // A row has at most five off-diagonal entries of at most 0.5 each, so a diagonal of 6 or
        // more dominates and keeps A positive definite.
        double v = r == c ? shift + c * 0.1 : 1.0 / (1.0 + r + c);
        vals.push_back(v);
        A(r, c) = A(c, r) = v;
      }
    ASSERT_TRUE(chol.factorize(vals.data()));
    Eigen::MatrixXd B = Eigen::MatrixXd::Random(n, 3), X = B;
    chol.solve(X.data(), 3);
    EXPECT_LT((A * X - B).norm(), 1e-12 * B.norm());
  }
  std::vector<double> neg(rowidx.size(), 0.0);
  // Each column's first entry is its diagonal, so this is minus the identity.
  for (int c = 0; c < n; ++c) neg[(size_t)colptr[c]] = -1.0;
  EXPECT_FALSE(chol.factorize(neg.data()));
}
