#pragma once
// Sparse Cholesky factorisation of a symmetric positive definite matrix whose pattern is
// fixed while its values change: the fill-reducing ordering and the symbolic analysis
// are made once, the numeric factorisation once per set of values.
#include <memory>
#include <vector>

namespace velmora {

class SparseCholesky {
 public:
  // The lower triangle (diagonal included) in compressed columns: `colptr` of n + 1
  // entries, row indices ascending within each column.
  SparseCholesky(long long n, std::vector<long long> colptr, std::vector<long long> rowidx);
  ~SparseCholesky();
  SparseCholesky(const SparseCholesky&) = delete;
  SparseCholesky& operator=(const SparseCholesky&) = delete;

  long long size() const;
  long long nnz() const;
  // Factorises the matrix with these values, in pattern order (nnz of them). False when
  // the matrix is not positive definite; MemoryError when the factor cannot be held.
  bool factorize(const double* values);
  // Solves A X = B for the last factorised values; B is n x nrhs in column order and is
  // overwritten with X.
  void solve(double* B, long long nrhs);

 private:
  struct Impl;
  std::unique_ptr<Impl> p_;
};

}  // namespace velmora
