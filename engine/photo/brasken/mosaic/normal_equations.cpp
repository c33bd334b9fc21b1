/*
 * Solves the weighted least-squares adjustment of photographs from their tie points. The
 * constructor does the work that does not depend on weights: it splits the photographs into
 * independent blocks and fixes where pair terms are stored. solve then sums moments, factorises
 * block by block and applies the group conditions as a low-rank correction. solve, residuals and
 * disagreement2 run through the matches in the same order, so entry t of a vector means the same
 * tie point in all three. solve overwrites storage held in the sparse blocks, so two solves on one
 * object must not overlap.
 */
#include "photo/brasken/mosaic/normal_equations.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <string>

#include <Eigen/Cholesky>
#include <Eigen/LU>

#include "base/errors.hpp"

namespace velmora::brasken {

namespace {

// Blocks of up to this many photographs are factorised densely: cheaper than a sparse
// analysis for the small groups a badly connected flight breaks into.
constexpr long long kDenseMax = 24;

using Block16 = std::array<double, 16>;  // a 4 x 4 block, row-major

// Sums over one match's tie points of w^2 times the moments the normal blocks need.
struct Moments {
  // aa and bb are squared offset lengths, ab is the dot product of the two offsets and ax their
  // cross product.
  double s0 = 0, aE = 0, aN = 0, aa = 0, bE = 0, bN = 0, bb = 0, ab = 0, ax = 0;
  // dE and dN sum the raw coordinate differences, not divided by R0. ga2 and ga3 are entries 2 and
  // 3 of blocks(a)^T dq, and gb2 and gb3 the same for b.
  double dE = 0, dN = 0, ga2 = 0, ga3 = 0, gb2 = 0, gb3 = 0;
};

// BI^T BI for BI = blocks(a): columns (1, 0), (0, 1), (-aN, aE), (aE, aN).
void add_self(Block16& H, double s0, double e, double n, double rr) {
  // For one tie point of weight 1 at offset (2, 1), rr is 5 and the rows are (1, 0, -1, 2), (0, 1,
  // 2, 1), (-1, 2, 5, 0), (2, 1, 0, 5). Columns 2 and 3 are orthogonal, hence the zeros beside rr.
  const double v[16] = {s0, 0, -n, e, 0, s0, e, n, -n, e, rr, 0, e, n, 0, rr};
  for (int k = 0; k < 16; ++k) H[(size_t)k] += v[k];
}

// BI^T BJ with BJ = -blocks(b).
Block16 cross(const Moments& m) {
  return {-m.s0, 0,     m.bN,  -m.bE, 0,     -m.s0, -m.bE, -m.bN,
          m.aN,  -m.aE, -m.ab, -m.ax, -m.aE, -m.aN, m.ax,  -m.ab};
}

}  // namespace

// One independent part of the system. Local photograph u owns unknowns 4u to 4u + 3, and the
// sparse members stay empty when dense is true.
struct SimilarityNormals::Block {
  std::vector<long long> photos;               // ascending global indices
  std::vector<std::vector<long long>> groups;  // local photo indices of each group
  std::vector<long long> slots;                // pair slots inside the block
  bool dense = true;
  // Sparse layout: lower triangle in compressed columns.
  std::vector<long long> colptr;
  std::vector<long long> off_rank;  // per slot in `slots`: rank of hi among lo's neighbours
  std::unique_ptr<SparseCholesky> chol;
  // Values in the order of the row indices given to chol; the storage is reused from solve to
  // solve.
  std::vector<double> vals;
};

SimilarityNormals::SimilarityNormals(const Points2& centres, const std::vector<TieView>& matches,
                                     long long n, double R0, const Eigen::VectorXd& prior,
                                     const std::array<double, 4>& G2,
                                     const std::vector<long long>& comp)
    : centres_(centres), m_(matches), n_(n), R0_(R0), G2_(G2) {
  // Groups by label; labels need not be consecutive.
  std::vector<long long> order((size_t)n);
  std::iota(order.begin(), order.end(), 0LL);
  // Equal labels become neighbours, and stability keeps the photographs of a group ascending. With
  // comp = (7, 2, 7) the order is 1, 0, 2: photograph 1 is single and {0, 2} goes to multi.
  std::stable_sort(order.begin(), order.end(),
                   [&](long long a, long long b) { return comp[(size_t)a] < comp[(size_t)b]; });
  std::vector<std::vector<long long>> multi;  // photographs of every group of two or more
  std::vector<char> single((size_t)n, 0);
  for (size_t s = 0; s < order.size();) {
    size_t e = s;
    while (e < order.size() && comp[(size_t)order[e]] == comp[(size_t)order[s]]) ++e;
    if (e - s == 1)
      single[(size_t)order[s]] = 1;
    else
      multi.emplace_back(order.begin() + (long)s, order.begin() + (long)e);
    s = e;
  }
  diag_extra_ = prior.array().square();
  // For a group of one the condition is just G2[t] x_t^2, a plain diagonal term, so it needs no
  // low-rank correction later.
  for (long long i = 0; i < n; ++i)
    if (single[(size_t)i])
      for (int t = 0; t < 4; ++t) diag_extra_[4 * i + t] += G2[(size_t)t];

  // Blocks: photographs joined by tie points or by a group.
  std::vector<long long> parent((size_t)n);
  std::iota(parent.begin(), parent.end(), 0LL);
  // Root lookup that points visited nodes at their grandparents on the way, which keeps later
  // lookups short.
  auto find = [&](long long x) {
    while (parent[(size_t)x] != x) x = parent[(size_t)x] = parent[(size_t)parent[(size_t)x]];
    return x;
  };
  std::vector<char> tied((size_t)n, 0);
  std::vector<std::array<long long, 3>> pairs;  // (lo, hi, match)
  slot_.assign(m_.size(), -1);
  for (size_t k = 0; k < m_.size(); ++k) {
    const TieView& v = m_[k];
    K_ += v.k;
    // An empty match neither joins photographs nor gets a slot, and solve skips it too.
    if (v.k == 0) continue;
    tied[(size_t)v.i] = tied[(size_t)v.j] = 1;
    parent[(size_t)find(v.i)] = find(v.j);
    // A match of a photograph with itself gets no slot because its cross terms land on the
    // diagonal block.
    if (v.i != v.j) pairs.push_back({std::min(v.i, v.j), std::max(v.i, v.j), (long long)k});
  }
  for (const auto& g : multi)
    for (long long i : g) parent[(size_t)find(i)] = find(g[0]);
  // Sorting brings repeated matches of one pair together, in either direction, so they share a
  // slot. Matches (3, 1), (1, 3), (1, 2) sort to (1, 2), (1, 3), (1, 3), and slot_ becomes (1, 1,
  // 0).
  std::sort(pairs.begin(), pairs.end());
  for (size_t s = 0; s < pairs.size();) {
    size_t e = s;
    while (e < pairs.size() && pairs[e][0] == pairs[s][0] && pairs[e][1] == pairs[s][1]) ++e;
    for (size_t q = s; q < e; ++q) slot_[(size_t)pairs[q][2]] = (long long)slots_.size();
    slots_.push_back({pairs[s][0], pairs[s][1]});
    s = e;
  }

  // A block without tie points has a zero right-hand side and so a zero solution.
  std::vector<char> live((size_t)n, 0);
  // Liveness is kept at the root, so one tied photograph makes its whole block live, including
  // group members that have no tie points themselves.
  for (long long i = 0; i < n; ++i)
    if (tied[(size_t)i]) live[(size_t)find(i)] = 1;
  block_of_.assign((size_t)n, -1);
  local_.assign((size_t)n, -1);
  group_.assign((size_t)n, -1);
  std::vector<long long> root_block((size_t)n, -1);
  // The ascending scan gives local indices in the order of global ones. A slot's lo < hi therefore
  // holds locally as well, which the lower-triangle layout below depends on.
  for (long long i = 0; i < n; ++i) {
    long long r = find(i);
    if (!live[(size_t)r]) continue;
    if (root_block[(size_t)r] < 0) {
      root_block[(size_t)r] = (long long)blocks_.size();
      blocks_.push_back(std::make_unique<Block>());
    }
    Block& b = *blocks_[(size_t)root_block[(size_t)r]];
    block_of_[(size_t)i] = root_block[(size_t)r];
    local_[(size_t)i] = (long long)b.photos.size();
    b.photos.push_back(i);
  }
  // The members of a group were joined above, so the first one's block is the block of all of
  // them.
  for (const auto& g : multi) {
    long long bi = block_of_[(size_t)g[0]];
    if (bi < 0) continue;
    Block& b = *blocks_[(size_t)bi];
    std::vector<long long> loc;
    for (long long i : g) {
      group_[(size_t)i] = (long long)b.groups.size();
      loc.push_back(local_[(size_t)i]);
    }
    b.groups.push_back(std::move(loc));
  }
  // Both ends of a slot lie in the same block, so looking up the lower one is enough.
  for (size_t s = 0; s < slots_.size(); ++s)
    blocks_[(size_t)block_of_[(size_t)slots_[s][0]]]->slots.push_back((long long)s);

  for (auto& bp : blocks_) {
    Block& b = *bp;
    const long long p = (long long)b.photos.size();
    b.dense = p <= kDenseMax;
    if (b.dense) continue;
    // Neighbours of every local photograph with a higher local index (slots are sorted
    // by (lo, hi), so each list comes out ascending).
    std::vector<std::vector<long long>> nb((size_t)p);
    b.off_rank.resize(b.slots.size());
    for (size_t q = 0; q < b.slots.size(); ++q) {
      const auto& sl = slots_[(size_t)b.slots[q]];
      auto& list = nb[(size_t)local_[(size_t)sl[0]]];
      b.off_rank[q] = (long long)list.size();
      list.push_back(local_[(size_t)sl[1]]);
    }
    // Column c of photograph u holds 4 - c diagonal rows and 4 rows per higher neighbour. With two
    // neighbours its four columns hold 12, 11, 10 and 9 entries. solve computes positions from
    // this layout, so both must change together.
    b.colptr.assign((size_t)(4 * p + 1), 0);
    std::vector<long long> rowidx;
    for (long long u = 0; u < p; ++u)
      for (long long c = 0; c < 4; ++c) {
        for (long long r = c; r < 4; ++r) rowidx.push_back(4 * u + r);
        for (long long v : nb[(size_t)u])
          for (long long a = 0; a < 4; ++a) rowidx.push_back(4 * v + a);
        b.colptr[(size_t)(4 * u + c + 1)] = (long long)rowidx.size();
      }
    // Sized before the next line moves rowidx away.
    b.vals.assign(rowidx.size(), 0.0);
    b.chol = std::make_unique<SparseCholesky>(4 * p, b.colptr, std::move(rowidx));
  }
}

SimilarityNormals::~SimilarityNormals() = default;

// Accumulates the normal blocks and the right-hand side over all matches, then solves the blocks
// one after another. Throws when a block's matrix without its group conditions cannot be
// factorised.
Params SimilarityNormals::solve(const Eigen::VectorXd& w) {
  if (w.size() != K_) throw ValueError("one weight per tie point is needed");
  // D is indexed by global photograph and O by slot; both start at zero because several matches
  // may add to one block.
  std::vector<Block16> D((size_t)n_, Block16{}), O(slots_.size(), Block16{});
  Params g = Params::Zero(n_, 4);
  long long t = 0;
  for (size_t k = 0; k < m_.size(); ++k) {
    const TieView& v = m_[k];
    if (v.k == 0) continue;
    const double ci0 = centres_(v.i, 0), ci1 = centres_(v.i, 1);
    const double cj0 = centres_(v.j, 0), cj1 = centres_(v.j, 1);
    Moments m;
    for (long long r = 0; r < v.k; ++r, ++t) {
      // The objective squares the weights, so the sign of a weight has no effect.
      const double w2 = w[t] * w[t];
      const double qa0 = v.qa[2 * r], qa1 = v.qa[2 * r + 1], qb0 = v.qb[2 * r],
                   qb1 = v.qb[2 * r + 1];
      const double aE = (qa0 - ci0) / R0_, aN = (qa1 - ci1) / R0_;
      const double bE = (qb0 - cj0) / R0_, bN = (qb1 - cj1) / R0_;
      const double dE = qa0 - qb0, dN = qa1 - qb1;
      m.s0 += w2;
      m.aE += w2 * aE, m.aN += w2 * aN, m.aa += w2 * (aE * aE + aN * aN);
      m.bE += w2 * bE, m.bN += w2 * bN, m.bb += w2 * (bE * bE + bN * bN);
      m.ab += w2 * (aE * bE + aN * bN), m.ax += w2 * (aE * bN - aN * bE);
      m.dE += w2 * dE, m.dN += w2 * dN;
      m.ga2 += w2 * (aE * dN - aN * dE), m.ga3 += w2 * (aE * dE + aN * dN);
      m.gb2 += w2 * (bE * dN - bN * dE), m.gb3 += w2 * (bE * dE + bN * dN);
    }
    add_self(D[(size_t)v.i], m.s0, m.aE, m.aN, m.aa);
    add_self(D[(size_t)v.j], m.s0, m.bE, m.bN, m.bb);
    const Block16 hij = cross(m);
    if (v.i == v.j) {
      for (int a = 0; a < 4; ++a)
        for (int c = 0; c < 4; ++c)
          D[(size_t)v.i][(size_t)(4 * a + c)] +=
              hij[(size_t)(4 * a + c)] + hij[(size_t)(4 * c + a)];
    } else {
      // For a match (3, 1) hij has the rows of photograph 3, while the slot (1, 3) needs those of
      // 1, so the transpose is added.
      Block16& o = O[(size_t)slot_[k]];
      const bool flip = v.i > v.j;  // the slot holds the block at rows of the lower index
      for (int a = 0; a < 4; ++a)
        for (int c = 0; c < 4; ++c)
          o[(size_t)(4 * a + c)] += flip ? hij[(size_t)(4 * c + a)] : hij[(size_t)(4 * a + c)];
    }
    // g = -(sum w^2 BI^T dq at I + sum w^2 BJ^T dq at J); BJ^T dq = -blocks(b)^T dq.
    g(v.i, 0) -= m.dE, g(v.i, 1) -= m.dN, g(v.i, 2) -= m.ga2, g(v.i, 3) -= m.ga3;
    g(v.j, 0) += m.dE, g(v.j, 1) += m.dN, g(v.j, 2) += m.gb2, g(v.j, 3) += m.gb3;
  }

  // Photographs outside the blocks are not written below and keep this zero.
  Params x = Params::Zero(n_, 4);
  for (auto& bp : blocks_) {
    Block& b = *bp;
    const long long p = (long long)b.photos.size(), q = (long long)b.groups.size();
    const long long N = 4 * p;
    // Right-hand sides: g, then the 4q condition columns of U.
    Eigen::MatrixXd X = Eigen::MatrixXd::Zero(N, 1 + 4 * q);
    for (long long u = 0; u < p; ++u)
      for (int c = 0; c < 4; ++c) X(4 * u + c, 0) = g(b.photos[(size_t)u], c);
    // Column 1 + 4 gq + c has a one at component c of each member, so its product with x is the
    // group's sum of that component.
    for (long long gq = 0; gq < q; ++gq)
      for (long long u : b.groups[(size_t)gq])
        for (int c = 0; c < 4; ++c) X(4 * u + c, 1 + 4 * gq + c) = 1.0;

    if (b.dense) {
      Eigen::MatrixXd A = Eigen::MatrixXd::Zero(N, N);
      for (long long u = 0; u < p; ++u) {
        const long long i = b.photos[(size_t)u];
        for (int r = 0; r < 4; ++r)
          for (int c = 0; c < 4; ++c) A(4 * u + r, 4 * u + c) = D[(size_t)i][(size_t)(4 * r + c)];
        for (int r = 0; r < 4; ++r) A(4 * u + r, 4 * u + r) += diag_extra_[4 * i + r];
      }
      // O already holds the sum over repeated matches and a slot occurs once per block, so
      // assignment suffices.
      for (long long s : b.slots) {
        const long long u = local_[(size_t)slots_[(size_t)s][0]],
                        v = local_[(size_t)slots_[(size_t)s][1]];
        for (int r = 0; r < 4; ++r)
          for (int c = 0; c < 4; ++c) {
            A(4 * u + r, 4 * v + c) = O[(size_t)s][(size_t)(4 * r + c)];
            A(4 * v + c, 4 * u + r) = O[(size_t)s][(size_t)(4 * r + c)];
          }
      }
      // Conditions of groups of two or more are not in A yet. The tie points, the prior and the
      // single-photograph terms must make it positive definite by themselves.
      Eigen::LLT<Eigen::MatrixXd> llt(A);
      if (llt.info() != Eigen::Success)
        throw RuntimeError("the similarity normal matrix is not positive definite");
      X = llt.solve(X);
    } else {
      std::fill(b.vals.begin(), b.vals.end(), 0.0);
      // The diagonal block contributes just its lower triangle, matching the stored pattern.
      for (long long u = 0; u < p; ++u) {
        const long long i = b.photos[(size_t)u];
        for (int c = 0; c < 4; ++c)
          for (int r = c; r < 4; ++r)
            b.vals[(size_t)(b.colptr[(size_t)(4 * u + c)] + (r - c))] =
                D[(size_t)i][(size_t)(4 * r + c)] + (r == c ? diag_extra_[4 * i + r] : 0.0);
      }
      for (size_t qs = 0; qs < b.slots.size(); ++qs) {
        const long long s = b.slots[qs];
        const long long u = local_[(size_t)slots_[(size_t)s][0]];
        // Column 4u + c holds the diagonal block's rows c..3, then 4 rows per neighbour.
        for (int c = 0; c < 4; ++c) {
          // For c = 1 and a neighbour of rank 1 the offset from the column start is 3 + 4 = 7.
          const long long base = b.colptr[(size_t)(4 * u + c)] + (4 - c) + 4 * b.off_rank[qs];
          // In the lower triangle the higher photograph gives the row, so O, which has the lower
          // one's rows, is read transposed.
          for (int r = 0; r < 4; ++r)
            b.vals[(size_t)(base + r)] = O[(size_t)s][(size_t)(4 * c + r)];
        }
      }
      if (!b.chol->factorize(b.vals.data()))
        throw RuntimeError("the similarity normal matrix is not positive definite");
      // The solution replaces the right-hand sides in X, as in the dense branch.
      b.chol->solve(X.data(), X.cols());
    }

    // A copy, since Z below views the remaining columns of X and both are needed together.
    Eigen::VectorXd y = X.col(0);
    if (q > 0) {
      // y - Z (diag(1/d_u) + U^T Z)^-1 U^T y, Z = Hs^-1 U.
      const auto Z = X.rightCols(4 * q);
      Eigen::MatrixXd S = Eigen::MatrixXd::Zero(4 * q, 4 * q);
      Eigen::VectorXd Uy = Eigen::VectorXd::Zero(4 * q);
      for (long long gq = 0; gq < q; ++gq) {
        // The reciprocal requires non-zero G2 entries whenever a block has groups.
        for (int c = 0; c < 4; ++c) S(4 * gq + c, 4 * gq + c) = 1.0 / G2_[(size_t)c];
        // U holds just zeros and ones, so multiplying by U^T comes down to adding up the rows of
        // the group's members.
        for (long long u : b.groups[(size_t)gq])
          for (int c = 0; c < 4; ++c) {
            S.row(4 * gq + c) += Z.row(4 * u + c);
            Uy[4 * gq + c] += y[4 * u + c];
          }
      }
      // A scalar case: Hs the 2 x 2 identity, G2 = 1 and g = (1, 0) give Z = (1, 1), S = 3 and y =
      // (2/3, -1/3). Multiplying back by Hs + U U^T returns (1, 0).
      y -= Z * S.partialPivLu().solve(Uy);
    }
    for (long long u = 0; u < p; ++u)
      for (int c = 0; c < 4; ++c) x(b.photos[(size_t)u], c) = y[4 * u + c];
  }
  return x;
}

// Evaluates the unweighted model at x, using the same offsets over R0 as solve. A zero x gives the
// plain distance between the two points, the square root of what disagreement2 returns.
void SimilarityNormals::residuals(const Params& x, Eigen::VectorXd& res) const {
  res.resize(K_);
  long long t = 0;
  for (const TieView& v : m_) {
    const double ci0 = centres_(v.i, 0), ci1 = centres_(v.i, 1);
    const double cj0 = centres_(v.j, 0), cj1 = centres_(v.j, 1);
    const double x0 = x(v.i, 0), x1 = x(v.i, 1), x2 = x(v.i, 2), x3 = x(v.i, 3);
    const double y0 = x(v.j, 0), y1 = x(v.j, 1), y2 = x(v.j, 2), y3 = x(v.j, 3);
    for (long long r = 0; r < v.k; ++r, ++t) {
      const double qa0 = v.qa[2 * r], qa1 = v.qa[2 * r + 1], qb0 = v.qb[2 * r],
                   qb1 = v.qb[2 * r + 1];
      const double aE = (qa0 - ci0) / R0_, aN = (qa1 - ci1) / R0_;
      const double bE = (qb0 - cj0) / R0_, bN = (qb1 - cj1) / R0_;
      const double eE = (x0 - aN * x2 + aE * x3) - (y0 - bN * y2 + bE * y3) + (qa0 - qb0);
      const double eN = (x1 + aE * x2 + aN * x3) - (y1 + bE * y2 + bN * y3) + (qa1 - qb1);
      res[t] = std::hypot(eE, eN);
    }
  }
}

// Depends on neither x nor the weights, and stays squared.
void SimilarityNormals::disagreement2(Eigen::VectorXd& out) const {
  out.resize(K_);
  long long t = 0;
  for (const TieView& v : m_)
    for (long long r = 0; r < v.k; ++r, ++t) {
      const double dE = v.qa[2 * r] - v.qb[2 * r], dN = v.qa[2 * r + 1] - v.qb[2 * r + 1];
      out[t] = dE * dE + dN * dN;
    }
}

}  // namespace velmora::brasken
