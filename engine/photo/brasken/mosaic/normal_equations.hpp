#pragma once
// Normal equations of the similarity adjustment, prepared once per adjustment and solved
// for any tie-point weights.
//
// Unknowns: per photograph (dE, dN, th R0, sg R0), photograph-major. The objective is
//   sum_k w_k^2 |dq_k + BI_k x_I + BJ_k x_J|^2 + sum_r prior_r^2 x_r^2
//   + sum over groups g and types t of G2[t] (sum_{i in g} x_{i,t})^2
// with BI = blocks(ra), BJ = -blocks(rb) (offsets from the placing photograph's centre
// over R0). Every tie point's normal blocks depend on a handful of its moments, so only
// per-pair sums are formed, never per-tie-point blocks.
//
// The group condition couples a whole group densely. It is brought in by the
// Sherman-Morrison-Woodbury identity, one block at a time: a block is a connected set of
// photographs of the pair graph joined with their groups, and the system is block
// diagonal over blocks. For labels that are the pair graph's components a block holds
// one group, so the update columns Hs^-1 U of a group live on that group's rows only
// (16 values per photograph) and the inner system is 4 x 4; any other labelling still
// gives the exact solution, with one dense inner system per block.
#include <array>
#include <memory>
#include <vector>

#include <Eigen/Core>

#include "base/sparse_cholesky.hpp"
#include "photo/brasken/mosaic/placement.hpp"

namespace velmora::brasken {

using Params = Eigen::Matrix<double, Eigen::Dynamic, 4, Eigen::RowMajor>;

class SimilarityNormals {
 public:
  // `matches` and `centres` must outlive this object; indices are checked by the caller.
  // `prior` holds 4n reciprocal standard deviations, `comp` n non-negative labels.
  SimilarityNormals(const Points2& centres, const std::vector<TieView>& matches, long long n,
                    double R0, const Eigen::VectorXd& prior, const std::array<double, 4>& G2,
                    const std::vector<long long>& comp);
  ~SimilarityNormals();

  long long tie_points() const { return K_; }
  // The minimiser for these weights (one per tie point, in match and row order).
  Params solve(const Eigen::VectorXd& w);
  // Each tie point's residual length |dq + BI x_I + BJ x_J| in metres.
  void residuals(const Params& x, Eigen::VectorXd& res) const;
  // Each tie point's disagreement |qa - qb| squared.
  void disagreement2(Eigen::VectorXd& out) const;

 private:
  struct Block;
  const Points2& centres_;
  const std::vector<TieView>& m_;
  long long n_, K_ = 0;
  double R0_;
  std::array<double, 4> G2_;
  Eigen::VectorXd diag_extra_;   // prior^2, plus G2 for a photograph alone in its group
  std::vector<long long> slot_;  // per match: its pair slot, -1 for none
  std::vector<std::array<long long, 2>> slots_;  // (lo, hi) photograph of each slot
  std::vector<long long> block_of_;              // per photograph, -1 when it takes no part
  std::vector<long long> local_;                 // index within its block
  std::vector<long long> group_;                 // local group in its block, -1 when alone
  std::vector<std::unique_ptr<Block>> blocks_;
};

}  // namespace velmora::brasken
