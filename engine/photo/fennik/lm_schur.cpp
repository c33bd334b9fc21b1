#include "photo/fennik/lm_schur.hpp"

#include <Eigen/Cholesky>
#include <Eigen/Dense>

#include <suitesparse/cholmod.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <numeric>
#include <string>
#include <unordered_map>

#include "base/cpus.hpp"
#include "base/errors.hpp"
#include "base/pool.hpp"

namespace velmora::fennik {

using i64 = std::int64_t;

JacobianPattern JacobianPattern::from_pairs(i64 rows, i64 cols,
                                            const std::vector<std::pair<i64, i64>>& rc) {
  JacobianPattern p;
  p.rows = rows;
  p.cols = cols;
  p.indptr.assign((size_t)rows + 1, 0);
  for (const auto& e : rc) {
    if (e.first < 0 || e.first >= rows) throw ValueError("pattern row out of range");
    p.indptr[(size_t)e.first + 1]++;
  }
  for (size_t i = 0; i < (size_t)rows; ++i) p.indptr[i + 1] += p.indptr[i];
  p.indices.resize(rc.size());
  std::vector<i64> fill(p.indptr.begin(), p.indptr.end() - 1);
  for (const auto& e : rc) p.indices[(size_t)fill[(size_t)e.first]++] = e.second;
  return p;
}

namespace {

// Everything about the problem's structure that holds for the whole call.
struct Layout {
  i64 m = 0, n = 0, nb = 0, npts = 0;
  // Pattern in compressed rows, sorted and without duplicates.
  std::vector<i64> rp, ci;
  // The same entries by column: rows and their position in the row-wise value array.
  std::vector<i64> cp, cr, cpos;
  // Column groups of the forward differences, and the rows each group touches.
  std::vector<std::vector<i64>> gcols, grows;
  // Per entry: its local index in its unit (dense columns) or its coordinate (points).
  std::vector<std::int32_t> loc;
  // Dense columns fall into blocks of identical row sets; blocks are contiguous in the
  // permuted order of the reduced system.
  std::vector<i64> blk_off, blk_size;
  std::vector<i64> col_blk, perm;  // dense column -> block, -> permuted index
  // Units: the rows of one point, or one row without a point.
  std::vector<i64> u_rp, u_rows, u_pt;
  std::vector<i64> u_bp;  // block lists
  std::vector<std::int32_t> u_blk;
  std::vector<i64> u_L;          // local size (sum of block sizes)
  std::vector<i64> u_pp, u_pos;  // per unit, per block pair (a >= b): position of local (0, 0)
  std::vector<i64> u_woff;       // offset of W (L x 3) per unit
  i64 w_total = 0;
  // Reduced system storage (column major; dense nb x nb or block-sparse columns).
  bool dense = true;
  i64 nnz = 0;
  std::vector<i64> blk_ld;              // leading dimension of the storage of each block column
  std::vector<i64> diag_pos;            // per permuted dense index
  std::vector<i64> s_colptr, s_rowidx;  // sparse CSC (lower; diagonal blocks stored whole)
  double unit_work = 0.0;               // sum of L^2, to size the thread count
};

void build_layout(Layout& L, const JacobianPattern& S, i64 nb, i64 npts, bool row_subsets) {
  L.nb = nb;
  L.npts = npts;
  L.m = S.rows;
  L.n = S.cols;
  if (nb < 0 || npts < 0) throw ValueError("nb and npts must not be negative");
  if (S.cols != nb + 3 * npts)
    throw ValueError("the sparsity structure has " + std::to_string(S.cols) +
                     " columns, expected nb + 3 * npts = " + std::to_string(nb + 3 * npts));
  if ((i64)S.indptr.size() != S.rows + 1 || S.indptr[0] != 0 ||
      S.indptr.back() != (i64)S.indices.size())
    throw ValueError("malformed sparsity structure");
  const i64 m = L.m, n = L.n;
  // Sorted, merged rows.
  L.rp.assign((size_t)m + 1, 0);
  L.ci.reserve(S.indices.size());
  std::vector<i64> row;
  for (i64 i = 0; i < m; ++i) {
    if (S.indptr[(size_t)i + 1] < S.indptr[(size_t)i])
      throw ValueError("malformed sparsity structure");
    row.assign(S.indices.begin() + S.indptr[(size_t)i],
               S.indices.begin() + S.indptr[(size_t)i + 1]);
    std::sort(row.begin(), row.end());
    row.erase(std::unique(row.begin(), row.end()), row.end());
    for (i64 j : row) {
      if (j < 0 || j >= n) throw ValueError("sparsity structure column out of range");
      L.ci.push_back(j);
    }
    L.rp[(size_t)i + 1] = (i64)L.ci.size();
  }
  const i64 nnzJ = (i64)L.ci.size();
  // By columns.
  L.cp.assign((size_t)n + 1, 0);
  for (i64 j : L.ci) L.cp[(size_t)j + 1]++;
  for (i64 j = 0; j < n; ++j) L.cp[(size_t)j + 1] += L.cp[(size_t)j];
  L.cr.resize((size_t)nnzJ);
  L.cpos.resize((size_t)nnzJ);
  {
    std::vector<i64> fill(L.cp.begin(), L.cp.end() - 1);
    for (i64 i = 0; i < m; ++i)
      for (i64 p = L.rp[(size_t)i]; p < L.rp[(size_t)i + 1]; ++p) {
        const i64 q = fill[(size_t)L.ci[(size_t)p]]++;
        L.cr[(size_t)q] = i;
        L.cpos[(size_t)q] = p;
      }
  }
  // Column groups: greedy colouring, no two columns of a group share a row.
  {
    std::vector<i64> color((size_t)n, -1), mark;
    i64 ncol = 0;
    for (i64 j = 0; j < n; ++j) {
      for (i64 q = L.cp[(size_t)j]; q < L.cp[(size_t)j + 1]; ++q) {
        const i64 i = L.cr[(size_t)q];
        for (i64 p = L.rp[(size_t)i]; p < L.rp[(size_t)i + 1]; ++p) {
          const i64 c = color[(size_t)L.ci[(size_t)p]];
          if (c >= 0) mark[(size_t)c] = j;
        }
      }
      i64 c = 0;
      while (c < ncol && mark[(size_t)c] == j) ++c;
      if (c == ncol) {
        ++ncol;
        mark.push_back(-1);
      }
      color[(size_t)j] = c;
    }
    L.gcols.assign((size_t)ncol, {});
    for (i64 j = 0; j < n; ++j) L.gcols[(size_t)color[(size_t)j]].push_back(j);
    if (row_subsets) {
      L.grows.assign((size_t)ncol, {});
      for (i64 g = 0; g < ncol; ++g) {
        auto& rows = L.grows[(size_t)g];
        for (i64 j : L.gcols[(size_t)g])
          for (i64 q = L.cp[(size_t)j]; q < L.cp[(size_t)j + 1]; ++q)
            rows.push_back(L.cr[(size_t)q]);
        std::sort(rows.begin(), rows.end());
      }
    }
  }
  // Point of each row.
  std::vector<i64> pid((size_t)m, -1);
  for (i64 i = 0; i < m; ++i)
    for (i64 p = L.rp[(size_t)i]; p < L.rp[(size_t)i + 1]; ++p) {
      const i64 j = L.ci[(size_t)p];
      if (j < nb) continue;
      const i64 pt = (j - nb) / 3;
      if (pid[(size_t)i] >= 0 && pid[(size_t)i] != pt)
        throw ValueError("residual " + std::to_string(i) + " depends on two points");
      pid[(size_t)i] = pt;
    }
  // Blocks of dense columns: columns coupled to the same set of points (a camera's pose
  // terms, the global terms) form one block, whatever pointless rows (priors) each has;
  // columns coupled to no point group by identical row sets. The reduced system is then
  // block-sparse over these blocks.
  L.col_blk.assign((size_t)nb, -1);
  {
    std::unordered_map<std::uint64_t, std::vector<i64>> seen;  // hash -> blocks
    std::vector<std::vector<i64>> keys;                        // per block
    std::vector<i64> key;
    for (i64 j = 0; j < nb; ++j) {
      key.clear();
      for (i64 q = L.cp[(size_t)j]; q < L.cp[(size_t)j + 1]; ++q) {
        const i64 p = pid[(size_t)L.cr[(size_t)q]];
        if (p >= 0) key.push_back(p);
      }
      if (key.empty()) {
        key.push_back(-1);
        key.insert(key.end(), L.cr.begin() + L.cp[(size_t)j], L.cr.begin() + L.cp[(size_t)j + 1]);
      } else {
        std::sort(key.begin(), key.end());
        key.erase(std::unique(key.begin(), key.end()), key.end());
      }
      std::uint64_t h = 1469598103934665603ull ^ (std::uint64_t)key.size();
      for (i64 v : key) h = (h ^ (std::uint64_t)v) * 1099511628211ull;
      auto& cands = seen[h];
      i64 found = -1;
      for (i64 b : cands)
        if (keys[(size_t)b] == key) {
          found = b;
          break;
        }
      if (found < 0) {
        found = (i64)keys.size();
        keys.push_back(key);
        cands.push_back(found);
        L.blk_size.push_back(0);
      }
      L.col_blk[(size_t)j] = found;
      L.blk_size[(size_t)found]++;
    }
    const size_t nblk = L.blk_size.size();
    L.blk_off.assign(nblk, 0);
    for (size_t b = 1; b < nblk; ++b) L.blk_off[b] = L.blk_off[b - 1] + L.blk_size[b - 1];
    L.perm.assign((size_t)nb, 0);
    std::vector<i64> fill = L.blk_off;
    for (i64 j = 0; j < nb; ++j) L.perm[(size_t)j] = fill[(size_t)L.col_blk[(size_t)j]]++;
  }
  const size_t nblk = L.blk_size.size();
  // Units: one per point with residuals (point order), then one per pointless row.
  {
    std::vector<i64> cnt((size_t)npts + 1, 0);
    for (i64 i = 0; i < m; ++i)
      if (pid[(size_t)i] >= 0) cnt[(size_t)pid[(size_t)i] + 1]++;
    for (i64 p = 0; p < npts; ++p) cnt[(size_t)p + 1] += cnt[(size_t)p];
    std::vector<i64> by_pt((size_t)cnt[(size_t)npts]);
    std::vector<i64> fill(cnt.begin(), cnt.end() - 1);
    for (i64 i = 0; i < m; ++i)
      if (pid[(size_t)i] >= 0) by_pt[(size_t)fill[(size_t)pid[(size_t)i]]++] = i;
    L.u_rp.push_back(0);
    for (i64 p = 0; p < npts; ++p) {
      if (cnt[(size_t)p + 1] == cnt[(size_t)p]) continue;
      for (i64 k = cnt[(size_t)p]; k < cnt[(size_t)p + 1]; ++k)
        L.u_rows.push_back(by_pt[(size_t)k]);
      L.u_rp.push_back((i64)L.u_rows.size());
      L.u_pt.push_back(p);
    }
    for (i64 i = 0; i < m; ++i) {
      if (pid[(size_t)i] >= 0 || L.rp[(size_t)i + 1] == L.rp[(size_t)i]) continue;
      L.u_rows.push_back(i);
      L.u_rp.push_back((i64)L.u_rows.size());
      L.u_pt.push_back(-1);
    }
  }
  const size_t nu = L.u_pt.size();
  L.loc.assign((size_t)nnzJ, 0);
  L.u_bp.assign(1, 0);
  L.u_L.resize(nu);
  L.u_woff.resize(nu);
  std::vector<std::vector<std::int32_t>> colA(nblk);
  for (size_t b = 0; b < nblk; ++b) colA[b].push_back((std::int32_t)b);
  {
    std::vector<i64> lofs(nblk, -1);
    std::vector<std::int32_t> blks;
    for (size_t u = 0; u < nu; ++u) {
      blks.clear();
      for (i64 k = L.u_rp[u]; k < L.u_rp[u + 1]; ++k) {
        const i64 i = L.u_rows[(size_t)k];
        for (i64 p = L.rp[(size_t)i]; p < L.rp[(size_t)i + 1]; ++p) {
          const i64 j = L.ci[(size_t)p];
          if (j < nb) blks.push_back((std::int32_t)L.col_blk[(size_t)j]);
        }
      }
      std::sort(blks.begin(), blks.end());
      blks.erase(std::unique(blks.begin(), blks.end()), blks.end());
      i64 Lu = 0;
      for (std::int32_t b : blks) {
        lofs[(size_t)b] = Lu;
        Lu += L.blk_size[(size_t)b];
      }
      L.u_L[u] = Lu;
      L.unit_work += (double)Lu * (double)Lu + 9.0;
      L.u_woff[u] = L.w_total;
      if (L.u_pt[u] >= 0) L.w_total += 3 * Lu;
      for (i64 k = L.u_rp[u]; k < L.u_rp[u + 1]; ++k) {
        const i64 i = L.u_rows[(size_t)k];
        for (i64 p = L.rp[(size_t)i]; p < L.rp[(size_t)i + 1]; ++p) {
          const i64 j = L.ci[(size_t)p];
          if (j < nb) {
            const i64 b = L.col_blk[(size_t)j];
            L.loc[(size_t)p] =
                (std::int32_t)(lofs[(size_t)b] + L.perm[(size_t)j] - L.blk_off[(size_t)b]);
          } else {
            L.loc[(size_t)p] = (std::int32_t)((j - nb) % 3);
          }
        }
      }
      for (size_t a = 0; a < blks.size(); ++a)
        for (size_t b = 0; b < a; ++b) colA[(size_t)blks[b]].push_back(blks[a]);
      L.u_blk.insert(L.u_blk.end(), blks.begin(), blks.end());
      L.u_bp.push_back((i64)L.u_blk.size());
    }
  }
  for (auto& v : colA) {
    std::sort(v.begin(), v.end());
    v.erase(std::unique(v.begin(), v.end()), v.end());
  }
  // Storage of the reduced system.
  std::vector<std::vector<i64>> rowoff(nblk);
  std::vector<i64> base(nblk, 0);
  L.blk_ld.assign(nblk, nb);
  if (L.dense) {
    L.nnz = nb * nb;
  } else {
    i64 pos = 0;
    for (size_t B = 0; B < nblk; ++B) {
      i64 ld = 0;
      rowoff[B].reserve(colA[B].size());
      for (std::int32_t A : colA[B]) {
        rowoff[B].push_back(ld);
        ld += L.blk_size[(size_t)A];
      }
      L.blk_ld[B] = ld;
      base[B] = pos;
      pos += ld * L.blk_size[B];
    }
    L.nnz = pos;
    L.s_colptr.assign((size_t)nb + 1, 0);
    L.s_rowidx.resize((size_t)pos);
    for (size_t B = 0; B < nblk; ++B)
      for (i64 c = 0; c < L.blk_size[B]; ++c) {
        const i64 col = L.blk_off[B] + c;
        i64 q = base[B] + c * L.blk_ld[B];
        L.s_colptr[(size_t)col] = q;
        for (std::int32_t A : colA[B])
          for (i64 r = 0; r < L.blk_size[(size_t)A]; ++r)
            L.s_rowidx[(size_t)q++] = L.blk_off[(size_t)A] + r;
      }
    L.s_colptr[(size_t)nb] = pos;
  }
  auto pair_pos = [&](std::int32_t A, std::int32_t B) -> i64 {
    if (L.dense) return L.blk_off[(size_t)A] + L.blk_off[(size_t)B] * nb;
    const auto& v = colA[(size_t)B];
    const size_t k = (size_t)(std::lower_bound(v.begin(), v.end(), A) - v.begin());
    return base[(size_t)B] + rowoff[(size_t)B][k];
  };
  L.diag_pos.resize((size_t)nb);
  for (size_t B = 0; B < nblk; ++B) {
    const i64 p0 = pair_pos((std::int32_t)B, (std::int32_t)B);
    for (i64 c = 0; c < L.blk_size[B]; ++c)
      L.diag_pos[(size_t)(L.blk_off[B] + c)] = p0 + c + c * L.blk_ld[B];
  }
  L.u_pp.assign(1, 0);
  for (size_t u = 0; u < nu; ++u) {
    const i64 b0 = L.u_bp[u], nbk = L.u_bp[u + 1] - b0;
    for (i64 a = 0; a < nbk; ++a)
      for (i64 b = 0; b <= a; ++b)
        L.u_pos.push_back(pair_pos(L.u_blk[(size_t)(b0 + a)], L.u_blk[(size_t)(b0 + b)]));
    L.u_pp.push_back((i64)L.u_pos.size());
  }
}

// Private accumulators for the reduced system, one per chunk of units, summed in chunk
// order after the unit loop. The sums depend on the chunk count alone; the threads that
// fill them only decide how soon.
struct Accum {
  int chunks = 1;
  int threads = 1;
  std::vector<std::vector<double>> vals, rhs;
};

// At most 8 chunks (or `threads` when it is given), run on as many of the processors this
// process may use.
Accum plan_accum(const Layout& L, int threads) {
  Accum a;
  if (L.unit_work < 4e6) return a;
  // Private copies of the reduced system must stay modest.
  const double per = (double)L.nnz * 8.0;
  const int by_mem = (int)std::max(1.0, std::floor(1.0e9 / std::max(per, 1.0)));
  a.chunks = std::max(1, std::min({threads > 0 ? threads : 8, 8, by_mem}));
  a.threads = std::min(a.chunks, threads > 0 ? threads : usable_cpus());
  return a;
}

// Runs body(unit, vals, rhs) over all units in contiguous chunks; each chunk adds into
// its own copy, which is then summed into out_vals / out_rhs (already initialised).
template <class F>
void for_units(const Layout& L, Accum& acc, std::vector<double>& out_vals,
               std::vector<double>& out_rhs, F&& body) {
  const size_t nu = L.u_pt.size();
  if (acc.chunks <= 1) {
    for (size_t u = 0; u < nu; ++u) body(u, out_vals.data(), out_rhs.data());
    return;
  }
  const int W = acc.chunks;
  acc.vals.resize((size_t)W);
  acc.rhs.resize((size_t)W);
  parallel_for((size_t)W, acc.threads, [&](size_t w) {
    auto& v = acc.vals[w];
    auto& r = acc.rhs[w];
    v.assign((size_t)L.nnz, 0.0);
    r.assign((size_t)L.nb, 0.0);
    const size_t lo = nu * w / (size_t)W, hi = nu * (w + 1) / (size_t)W;
    for (size_t u = lo; u < hi; ++u) body(u, v.data(), r.data());
  });
  // Sum the copies in slices, on the same threads; each entry adds the chunks in order.
  parallel_for((size_t)W, acc.threads, [&](size_t w) {
    const size_t lo = (size_t)L.nnz * w / (size_t)W, hi = (size_t)L.nnz * (w + 1) / (size_t)W;
    for (int k = 0; k < W; ++k) {
      const double* s = acc.vals[(size_t)k].data();
      for (size_t q = lo; q < hi; ++q) out_vals[q] += s[q];
    }
  });
  for (int k = 0; k < W; ++k)
    for (i64 j = 0; j < L.nb; ++j) out_rhs[(size_t)j] += acc.rhs[(size_t)k][(size_t)j];
}

// Scatters the block-lower part of a symmetric local matrix H (Lu x Lu, column major)
// with factor `s` into the reduced system storage.
inline void scatter(const Layout& L, size_t u, const double* H, i64 Lu, double s, double* vals) {
  const i64 b0 = L.u_bp[u], nbk = L.u_bp[u + 1] - b0;
  const i64* pos = L.u_pos.data() + L.u_pp[u];
  i64 la = 0;
  for (i64 a = 0; a < nbk; ++a) {
    const i64 sa = L.blk_size[(size_t)L.u_blk[(size_t)(b0 + a)]];
    i64 lb = 0;
    for (i64 b = 0; b <= a; ++b) {
      const std::int32_t B = L.u_blk[(size_t)(b0 + b)];
      const i64 sb = L.blk_size[(size_t)B], ld = L.blk_ld[(size_t)B];
      double* dst = vals + *pos++;
      for (i64 c = 0; c < sb; ++c) {
        const double* src = H + (lb + c) * Lu + la;
        double* d = dst + c * ld;
        for (i64 r = 0; r < sa; ++r) d[r] += s * src[r];
      }
      lb += sb;
    }
    la += sa;
  }
}

// The local dense indices of a unit, as permuted indices of the reduced system.
inline void unit_cols(const Layout& L, size_t u, std::vector<i64>& cols) {
  cols.clear();
  for (i64 k = L.u_bp[u]; k < L.u_bp[u + 1]; ++k) {
    const std::int32_t b = L.u_blk[(size_t)k];
    for (i64 c = 0; c < L.blk_size[(size_t)b]; ++c) cols.push_back(L.blk_off[(size_t)b] + c);
  }
}

// Sparse Cholesky of the reduced system: the ordering and symbolic analysis are made
// once per call, the numeric factorisation once per try.
class SparseChol {
 public:
  explicit SparseChol(const Layout& L) : L_(L) {
    cholmod_l_start(&c_);
    c_.print = 0;
    c_.error_handler = nullptr;
    A_ = cholmod_l_allocate_sparse((size_t)L.nb, (size_t)L.nb, (size_t)L.nnz, 1, 1, -1,
                                   CHOLMOD_REAL, &c_);
    if (!A_) throw MemoryError("cannot allocate the reduced camera system");
    std::memcpy(A_->p, L.s_colptr.data(), sizeof(i64) * L.s_colptr.size());
    std::memcpy(A_->i, L.s_rowidx.data(), sizeof(i64) * L.s_rowidx.size());
    std::fill((double*)A_->x, (double*)A_->x + L.nnz, 0.0);
    for (i64 j = 0; j < L.nb; ++j) ((double*)A_->x)[L.diag_pos[(size_t)j]] = 1.0;
    F_ = cholmod_l_analyze(A_, &c_);
    if (!F_) throw MemoryError("cannot analyse the reduced camera system");
  }
  ~SparseChol() {
    if (F_) cholmod_l_free_factor(&F_, &c_);
    if (A_) cholmod_l_free_sparse(&A_, &c_);
    cholmod_l_finish(&c_);
  }
  SparseChol(const SparseChol&) = delete;
  SparseChol& operator=(const SparseChol&) = delete;

  // False when the matrix is not positive definite.
  bool solve(const std::vector<double>& vals, const std::vector<double>& rhs,
             Eigen::VectorXd& out) {
    std::memcpy(A_->x, vals.data(), sizeof(double) * vals.size());
    if (!cholmod_l_factorize(A_, F_, &c_))
      throw MemoryError("sparse Cholesky factorisation failed");
    if (c_.status == CHOLMOD_NOT_POSDEF || F_->minor < F_->n) return false;
    cholmod_dense* b = cholmod_l_allocate_dense((size_t)L_.nb, 1, (size_t)L_.nb, CHOLMOD_REAL, &c_);
    if (!b) throw MemoryError("cannot allocate the right-hand side");
    std::memcpy(b->x, rhs.data(), sizeof(double) * (size_t)L_.nb);
    cholmod_dense* x = cholmod_l_solve(CHOLMOD_A, F_, b, &c_);
    cholmod_l_free_dense(&b, &c_);
    if (!x) return false;
    out = Eigen::Map<const Eigen::VectorXd>((const double*)x->x, L_.nb);
    cholmod_l_free_dense(&x, &c_);
    return out.allFinite();
  }

 private:
  const Layout& L_;
  cholmod_common c_;
  cholmod_sparse* A_ = nullptr;
  cholmod_factor* F_ = nullptr;
};

bool all_finite(const std::vector<double>& v) {
  for (double x : v)
    if (!std::isfinite(x)) return false;
  return true;
}

}  // namespace

LmResult lm_schur(LmProblem& fun, const Eigen::Ref<const Eigen::VectorXd>& x0,
                  const JacobianPattern& S, i64 nb, i64 npts, const LmOptions& opt) {
  const i64 n = nb + 3 * npts;
  if (x0.size() != n)
    throw ValueError("x0 has " + std::to_string(x0.size()) +
                     " entries, expected nb + 3 * npts = " + std::to_string(n));
  if (!x0.allFinite()) throw ValueError("x0 must be finite");
  Layout L;
  L.dense = nb <= opt.dense_max;
  build_layout(L, S, nb, npts, fun.row_subsets());
  const i64 m = L.m;

  LmResult res;
  Eigen::VectorXd x = x0;
  Eigen::VectorXd f(m);
  fun.residuals(x.data(), f.data());
  res.nfev = 1;
  double cost = f.dot(f);
  if (!std::isfinite(cost)) throw ValueError("Residuals are not finite in the initial point.");
  double lam = opt.lam0;
  res.sparse = !L.dense;
  std::unique_ptr<SparseChol> chol;
  if (!L.dense && nb > 0) chol = std::make_unique<SparseChol>(L);

  const size_t nu = L.u_pt.size();
  Accum acc = plan_accum(L, opt.threads);
  const int workers = acc.threads;
  const double rstep = std::sqrt(std::numeric_limits<double>::epsilon());
  std::vector<double> J(L.ci.size());
  std::vector<double> Hcc((size_t)L.nnz), Sm((size_t)L.nnz), gc((size_t)nb), rhs((size_t)nb);
  std::vector<double> W((size_t)L.w_total), Bb((size_t)npts * 9, 0.0), gp((size_t)npts * 3, 0.0);
  std::vector<double> Binv((size_t)npts * 9), dcc((size_t)nb);
  std::vector<std::uint8_t> touched((size_t)npts, 0);
  for (size_t u = 0; u < nu; ++u)
    if (L.u_pt[u] >= 0) touched[(size_t)L.u_pt[u]] = 1;
  const bool any_untouched = std::find(touched.begin(), touched.end(), 0) != touched.end();
  Eigen::VectorXd xn(n), fn(m), dx(n), dxc_perm(nb);

  // Jacobian workers (column groups in parallel only for problems that allow it).
  const int jw = fun.concurrent() ? std::max(1, opt.threads > 0 ? opt.threads : usable_cpus()) : 1;

  for (int it = 0; it < opt.max_iter; ++it) {
    // 1. Forward-difference Jacobian over the column groups.
    const size_t ng = L.gcols.size();
    const int W_j = (int)std::min<size_t>((size_t)jw, std::max<size_t>(ng, 1));
    std::vector<Eigen::VectorXd> xs((size_t)W_j, x), fs((size_t)W_j, Eigen::VectorXd(m));
    std::vector<std::vector<double>> dxs((size_t)W_j, std::vector<double>((size_t)n, 0.0));
    std::atomic<size_t> next{0};
    parallel_for((size_t)W_j, W_j, [&](size_t w) {
      Eigen::VectorXd& xp = xs[w];
      Eigen::VectorXd& fp = fs[w];
      std::vector<double>& dxv = dxs[w];
      for (size_t g = next.fetch_add(1); g < ng; g = next.fetch_add(1)) {
        const auto& cols = L.gcols[g];
        for (i64 j : cols) {
          const double xj = x[j];
          const double h = rstep * (xj >= 0.0 ? 1.0 : -1.0) * std::max(1.0, std::abs(xj));
          xp[j] = xj + h;
          dxv[(size_t)j] = xp[j] - xj;
        }
        if (fun.row_subsets()) {
          const auto& rows = L.grows[g];
          fun.residual_rows(xp.data(), rows.data(), rows.size(), fp.data());
        } else {
          fun.residuals(xp.data(), fp.data());
        }
        for (i64 j : cols) {
          for (i64 q = L.cp[(size_t)j]; q < L.cp[(size_t)j + 1]; ++q) {
            const i64 i = L.cr[(size_t)q];
            J[(size_t)L.cpos[(size_t)q]] = (fp[i] - f[i]) / dxv[(size_t)j];
          }
          xp[j] = x[j];
        }
      }
    });
    res.nfev += 10;
    res.iterations = it + 1;

    // 2. Normal equations by unit: Hcc and g of the dense block, point blocks B, Hcp (W).
    std::fill(Hcc.begin(), Hcc.end(), 0.0);
    std::fill(gc.begin(), gc.end(), 0.0);
    std::fill(Bb.begin(), Bb.end(), 0.0);
    std::fill(gp.begin(), gp.end(), 0.0);
    for_units(L, acc, Hcc, gc, [&](size_t u, double* vals, double* g) {
      thread_local std::vector<double> H, jl, vl;
      thread_local std::vector<std::int32_t> li;
      thread_local std::vector<i64> cols;
      const i64 Lu = L.u_L[u];
      H.assign((size_t)(Lu * Lu), 0.0);
      const i64 pt = L.u_pt[u];
      double* Wu = pt >= 0 ? W.data() + L.u_woff[u] : nullptr;
      if (Wu) std::fill(Wu, Wu + 3 * Lu, 0.0);
      Eigen::Matrix3d B = Eigen::Matrix3d::Zero();
      Eigen::Vector3d gpu = Eigen::Vector3d::Zero();
      unit_cols(L, u, cols);
      for (i64 k = L.u_rp[u]; k < L.u_rp[u + 1]; ++k) {
        const i64 i = L.u_rows[(size_t)k];
        const double fi = f[i];
        li.clear();
        jl.clear();
        Eigen::Vector3d v = Eigen::Vector3d::Zero();
        for (i64 p = L.rp[(size_t)i]; p < L.rp[(size_t)i + 1]; ++p) {
          if (L.ci[(size_t)p] < L.nb) {
            li.push_back(L.loc[(size_t)p]);
            jl.push_back(J[(size_t)p]);
          } else {
            v[L.loc[(size_t)p]] = J[(size_t)p];
          }
        }
        for (size_t a = 0; a < li.size(); ++a) {
          const double va = jl[a];
          double* Hc = H.data() + (i64)li[a] * Lu;
          for (size_t b = 0; b < li.size(); ++b) Hc[li[b]] += va * jl[b];
          g[cols[(size_t)li[a]]] += va * fi;
          if (Wu)
            for (int c = 0; c < 3; ++c) Wu[li[a] * 3 + c] += va * v[c];
        }
        if (pt >= 0) {
          B.noalias() += v * v.transpose();
          gpu += v * fi;
        }
      }
      scatter(L, u, H.data(), Lu, 1.0, vals);
      if (pt >= 0) {
        Eigen::Map<Eigen::Matrix3d>(Bb.data() + 9 * pt) = B;
        Eigen::Map<Eigen::Vector3d>(gp.data() + 3 * pt) = gpu;
      }
    });
    for (i64 j = 0; j < nb; ++j)
      dcc[(size_t)j] = std::max(Hcc[(size_t)L.diag_pos[(size_t)j]], 1e-12);

    // 3. Damped tries on this Jacobian.
    bool improved = false;
    double rel = 0.0;
    for (int attempt = 0; attempt < 12; ++attempt) {
      bool ok = true;
      if (any_untouched && !(lam * 1e-12 != 0.0)) ok = false;  // a zero, singular block
      std::atomic<bool> singular{false};
      if (ok) {
        Sm = Hcc;
        for (i64 j = 0; j < nb; ++j) {
          Sm[(size_t)L.diag_pos[(size_t)j]] += lam * dcc[(size_t)j];
          rhs[(size_t)j] = -gc[(size_t)j];
        }
        for_units(L, acc, Sm, rhs, [&](size_t u, double* vals, double* r) {
          const i64 pt = L.u_pt[u];
          if (pt < 0) return;
          thread_local std::vector<double> Y, H;
          thread_local std::vector<i64> cols;
          const i64 Lu = L.u_L[u];
          Eigen::Matrix3d Bd = Eigen::Map<const Eigen::Matrix3d>(Bb.data() + 9 * pt);
          for (int k = 0; k < 3; ++k) Bd(k, k) += lam * std::max(Bd(k, k), 1e-12);
          const double det = Bd.determinant();
          if (!(det != 0.0) || !std::isfinite(det)) {
            singular = true;
            return;
          }
          const Eigen::Matrix3d Bi = Bd.inverse();
          Eigen::Map<Eigen::Matrix3d>(Binv.data() + 9 * pt) = Bi;
          // Y = W Binv (Lu x 3), then W Binv W^T and W Binv g_p.
          Eigen::Map<const Eigen::Matrix<double, Eigen::Dynamic, 3, Eigen::RowMajor>> Wm(
              W.data() + L.u_woff[u], Lu, 3);
          Y.resize((size_t)(Lu * 3));
          Eigen::Map<Eigen::Matrix<double, Eigen::Dynamic, 3, Eigen::RowMajor>> Ym(Y.data(), Lu, 3);
          Ym.noalias() = Wm * Bi;
          H.resize((size_t)(Lu * Lu));
          Eigen::Map<Eigen::MatrixXd> Hm(H.data(), Lu, Lu);
          Hm.noalias() = Ym * Wm.transpose();
          scatter(L, u, H.data(), Lu, -1.0, vals);
          const Eigen::Vector3d gpu = Eigen::Map<const Eigen::Vector3d>(gp.data() + 3 * pt);
          const Eigen::VectorXd yg = Ym * gpu;
          unit_cols(L, u, cols);
          for (i64 a = 0; a < Lu; ++a) r[cols[(size_t)a]] += yg[a];
        });
        if (singular) ok = false;
      }
      if (ok && nb > 0) {
        if (!all_finite(Sm) || !all_finite(rhs)) {
          ok = false;
        } else if (L.dense) {
          Eigen::Map<Eigen::MatrixXd> A(Sm.data(), nb, nb);
          Eigen::LLT<Eigen::Ref<Eigen::MatrixXd>> llt(A);
          if (llt.info() != Eigen::Success) {
            ok = false;
          } else {
            dxc_perm = llt.solve(Eigen::Map<const Eigen::VectorXd>(rhs.data(), nb));
            ok = dxc_perm.allFinite();
          }
        } else {
          ok = chol->solve(Sm, rhs, dxc_perm);
        }
      }
      if (!ok) {
        lam *= 4.0;
        continue;
      }
      // Back-substitution of the points.
      for (i64 j = 0; j < nb; ++j) dx[j] = dxc_perm[L.perm[(size_t)j]];
      dx.tail(3 * npts).setZero();
      parallel_for(nu, workers, [&](size_t u) {
        const i64 pt = L.u_pt[u];
        if (pt < 0) return;
        thread_local std::vector<i64> cols;
        unit_cols(L, u, cols);
        const i64 Lu = L.u_L[u];
        const double* Wu = W.data() + L.u_woff[u];
        Eigen::Vector3d t = -Eigen::Map<const Eigen::Vector3d>(gp.data() + 3 * pt);
        for (i64 a = 0; a < Lu; ++a) {
          const double d = dxc_perm[cols[(size_t)a]];
          for (int c = 0; c < 3; ++c) t[c] -= Wu[a * 3 + c] * d;
        }
        dx.segment<3>(nb + 3 * pt) = Eigen::Map<const Eigen::Matrix3d>(Binv.data() + 9 * pt) * t;
      });
      xn = x + dx;
      fun.residuals(xn.data(), fn.data());
      res.nfev += 1;
      const double cn = fn.dot(fn);
      if (std::isfinite(cn) && cn < cost) {
        rel = (cost - cn) / std::max(cost, 1e-30);
        x = xn;
        f = fn;
        cost = cn;
        lam = std::max(lam / 3.0, 1e-10);
        improved = true;
        break;
      }
      lam *= 4.0;
    }
    if (!improved) break;
    if (rel < opt.ftol || dx.norm() < opt.xtol * (x.norm() + opt.xtol)) break;
  }
  res.x = x;
  res.cost = cost;
  return res;
}

}  // namespace velmora::fennik
