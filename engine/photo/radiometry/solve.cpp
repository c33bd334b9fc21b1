/*
 * Estimates channel gains per photograph, and optionally shared vignetting, tilt planes and
 * gammas, from the log colour differences of overlapping blocks. `solve` settles the sample count
 * and plane mode and calls `solve_fixed`, which stores the samples, solves weighted equations in
 * four passes and clips the last solution into tables. In automatic plane mode it solves without
 * and with planes, and `holdout_diff` scores both on a draw with another seed to choose between
 * them. The unknowns share one vector ordered gains, vignetting, planes, gammas, and the code that
 * fills or reads it relies on that order.
 */
#include "photo/radiometry/solve.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <Eigen/SparseCholesky>
#include <Eigen/SparseCore>

#include "base/errors.hpp"
#include "base/lsqr.hpp"
#include "base/seeded_random.hpp"
#include "base/stats.hpp"
#include "photo/radiometry/correct.hpp"
#include "photo/radiometry/sampling.hpp"

namespace velmora::radiometry {

namespace {

// The samples of all pairs, kept compactly in float32: per sample the three log
// differences, the (rr, rr²) differences and, when fitted, the plane coordinates and the
// gamma regressors. The equation rows are formed from these on the fly in every pass, so
// memory follows the samples rather than the rows.
struct Store {
  // Samples start to start + k - 1 of the flat arrays belong to this pair. Photograph i is the
  // plus side of its rows, j the minus side.
  struct Pair {
    int i, j;
    size_t start, k;
  };
  std::vector<Pair> pairs;
  bool planes = false, gamma = false, luma = true;
  int nt = 0;                       // gamma regressors per sample side: 1 (luma) or 3
  std::vector<float> y, dv, xy, t;  // 3, 2, 4 (xa, ya, xb, yb), 2·nt per sample
  size_t samples = 0;
};

// Column plan of the unknowns: 3n gains, nv vignetting terms, npl plane terms, then ngm gammas
// from g0 on. With n = 4 and every term fitted that is 12 + 2 + 8 + 4, so g0 is 22 and nun is 26.
struct Layout {
  long long n = 0;
  int nv = 0;
  long long npl = 0, ngm = 0, nun = 0, g0 = 0;
};

// One equation row as (column, value) entries, at most ten.
struct Row {
  int cnt = 0;
  // A full row has 2 gain, 2 vignetting, 4 plane and 2 gamma entries; a further term needs larger
  // arrays here and in `locs`.
  long long col[10];
  double val[10];
  void put(long long c, double v) {
    col[cnt] = c;
    val[cnt] = v;
    ++cnt;
  }
};

// Holds references only, so the store, layout and centring means must outlive it, and the means
// must be final before rows are made.
class Rows {
 public:
  Rows(const Store& st, const Layout& L, const std::vector<double>& cimg)
      : st_(st), L_(L), cimg_(cimg) {}

  // Row of sample q (global sample index) of pair p in channel ch, with its target.
  void make(const Store::Pair& p, size_t q, int ch, Row& r, double& y) const {
    r.cnt = 0;
    y = (double)st_.y[3 * q + ch];
    // The unknown F is the log of a photograph's own colour factor, so the row states F_i - F_j =
    // log(ca / cb) plus the optional terms. Colours 120 and 100 give a target of about 0.182. This
    // gain entry must stay first: the assembly reads the channel from it.
    r.put(3LL * p.i + ch, 1.0);
    r.put(3LL * p.j + ch, -1.0);
    if (L_.nv == 2) {
      r.put(3 * L_.n, (double)st_.dv[2 * q]);
      r.put(3 * L_.n + 1, (double)st_.dv[2 * q + 1]);
    }
    if (L_.npl) {
      const long long b = 3 * L_.n + L_.nv;
      const float* xy = &st_.xy[4 * q];
      r.put(b + 2LL * p.i, (double)xy[0]);
      r.put(b + 2LL * p.i + 1, (double)xy[1]);
      r.put(b + 2LL * p.j, -(double)xy[2]);
      r.put(b + 2LL * p.j + 1, -(double)xy[3]);
    }
    if (L_.ngm) {
      const int tc = st_.nt == 1 ? 0 : ch;
      const float* t = &st_.t[2 * (size_t)st_.nt * q];
      // Centring on the photograph's mean log colour decouples gamma from the gains. The unknown
      // is the exponent's offset from 1, and the part removed here, offset times mean, is added
      // back when the gains are formed.
      const double ta = (double)t[tc] - cimg_[(size_t)p.i];
      const double tb = (double)t[st_.nt + tc] - cimg_[(size_t)p.j];
      r.put(L_.g0 + p.i, -ta);
      r.put(L_.g0 + p.j, tb);
    }
  }

  static double residual(const Row& r, double y, const std::vector<double>& sol) {
    double pred = 0.0;
    for (int e = 0; e < r.cnt; ++e) pred += r.val[e] * sol[(size_t)r.col[e]];
    return y - pred;
  }

  // Calls fn(row, target, row number) for every equation row in order: pairs in sampling
  // order, within a pair channel by channel.
  template <class F>
  void each(F&& fn) const {
    Row r;
    double y;
    // The same row gets the same number on every walk; the weights, targets and residuals are
    // stored under it.
    size_t row = 0;
    for (const auto& p : st_.pairs)
      for (int ch = 0; ch < 3; ++ch)
        for (size_t q = p.start; q < p.start + p.k; ++q) {
          make(p, q, ch, r, y);
          fn(r, y, row++, p);
        }
  }

 private:
  const Store& st_;
  const Layout& L_;
  const std::vector<double>& cimg_;
};

// Returns the factor for a row, the square root of the Huber weight, so squaring it gives huber /
// |res|. With huber 0.1 and a residual of 0.4 the row is scaled by 0.5 and counts with 0.25.
double huber_weight(double res, double huber) {
  const double a = std::fabs(res);
  return a <= huber ? 1.0 : std::sqrt(huber / std::max(a, 1e-9));
}

bool all_finite(const std::vector<double>& v) {
  for (double x : v)
    if (!std::isfinite(x)) return false;
  return true;
}

// One solve with the set of fitted terms fixed. The generator is seeded here, so calls with equal
// items, seed and per_pair see the same samples whatever terms they fit. Gives nothing when fewer
// than min_pairs pairs yield samples.
std::optional<Solution> solve_fixed(const Items& items, long long n_img, long long per_pair,
                                    long long seed, bool fit_vig, long long min_pairs, double huber,
                                    bool planes, bool gamma, const Settings& s) {
  SeededRandom rng((uint64_t)seed);
  const Boxes bx = boxes(items);
  Store st;
  st.planes = planes;
  st.gamma = gamma;
  st.luma = s.GAMMA_LUMA;
  st.nt = s.GAMMA_LUMA ? 1 : 3;
  long long max_photo = -1;
  PairSampler sampler(items, bx, n_img, per_pair,
                      [&rng](long long n, long long k) { return rng.choice(n, k); });
  while (auto set = sampler.next()) {
    // One stride L is used below for both sides' rr values, so the layouts must agree.
    if (set->la != set->lb) throw ValueError("the items mix rr layouts (h, w) and (h, w, 3)");
    const size_t k = set->k;
    const int L = set->la;
    Store::Pair p{(int)set->i, (int)set->j, st.samples, k};
    max_photo = std::max<long long>(max_photo, set->j);
    for (size_t q = 0; q < k; ++q) {
      const float* ca = &set->ca[3 * q];
      const float* cb = &set->cb[3 * q];
      for (int ch = 0; ch < 3; ++ch) st.y.push_back(std::log(ca[ch]) - std::log(cb[ch]));
      // The first rr value is the radius term in both layouts; x and y follow only in the
      // three-layer one.
      const float ri = set->ra[(size_t)L * q], rj = set->rb[(size_t)L * q];
      st.dv.push_back(ri - rj);
      st.dv.push_back(ri * ri - rj * rj);
      if (planes) {
        for (int c = 1; c < 3; ++c) st.xy.push_back(L == 3 ? set->ra[3 * q + c] : 0.0f);
        for (int c = 1; c < 3; ++c) st.xy.push_back(L == 3 ? set->rb[3 * q + c] : 0.0f);
      }
      if (gamma) {
        const float k255 = 255.0f;
        if (st.nt == 1) {
          st.t.push_back(std::log(((ca[0] + ca[1]) + ca[2]) / 3.0f / k255));
          st.t.push_back(std::log(((cb[0] + cb[1]) + cb[2]) / 3.0f / k255));
        } else {
          for (int ch = 0; ch < 3; ++ch) st.t.push_back(std::log(ca[ch] / k255));
          for (int ch = 0; ch < 3; ++ch) st.t.push_back(std::log(cb[ch] / k255));
        }
      }
    }
    st.samples += k;
    st.pairs.push_back(p);
  }
  if ((long long)st.pairs.size() < min_pairs) return std::nullopt;

  Layout L;
  L.n = n_img;
  L.nv = fit_vig ? 2 : 0;
  L.npl = planes ? 2 * L.n : 0;
  L.ngm = gamma ? L.n : 0;
  L.g0 = 3 * L.n + L.nv + L.npl;
  L.nun = L.g0 + L.ngm;
  const size_t n = (size_t)L.n, nun = (size_t)L.nun;
  const size_t m = 3 * st.samples;
  if (max_photo >= L.n) throw IndexError("photograph number beyond n_img");

  // Rows per photograph, the gamma centring and the anchor weights, once.
  std::vector<double> cntg(n, 0.0), cimg(n, 0.0), tsum(n, 0.0);
  for (const auto& p : st.pairs) {
    cntg[(size_t)p.i] += 3.0 * (double)p.k;
    cntg[(size_t)p.j] += 3.0 * (double)p.k;
    if (gamma)
      for (size_t q = p.start; q < p.start + p.k; ++q)
        for (int ch = 0; ch < 3; ++ch) {
          // In luma mode the same value is added once per channel, matching the three rows per
          // sample in cntg, so the quotient below is a true mean in both modes.
          const int tc = st.nt == 1 ? 0 : ch;
          tsum[(size_t)p.i] += (double)st.t[2 * (size_t)st.nt * q + tc];
          tsum[(size_t)p.j] += (double)st.t[2 * (size_t)st.nt * q + st.nt + tc];
        }
  }
  if (gamma)
    for (size_t i = 0; i < n; ++i) cimg[i] = tsum[i] / std::max(cntg[i], 1.0);
  std::vector<bool> used(n);
  double cnt_sum = 0.0;
  for (size_t i = 0; i < n; ++i) {
    used[i] = cntg[i] > 0;
    cnt_sum += cntg[i];
  }
  // The ridge grows with the root of the rows per gain unknown: 12000 rows and 10 photographs give
  // sqrt(12000 / 30) = 20 and reg = 0.4. It also settles what the rows leave open, since adding
  // one constant to a channel's F in every photograph changes no residual.
  const double reg =
      0.02 * std::sqrt((double)std::max<size_t>(m, 1) / (double)std::max<size_t>(3 * n, 1));
  // Weights of one extra row that pulls the row-weighted mean gamma offset to 0. Without it the
  // exponents could shrink together, which lowers the log differences without making the
  // photographs agree better.
  std::vector<double> wg(n, 0.0);
  if (gamma)
    for (size_t i = 0; i < n; ++i)
      wg[i] = cntg[i] / std::max(cnt_sum, 1.0) * std::sqrt((double)std::max<size_t>(m, 1));
  // Plane columns get three times the ridge, nine times once squared, which holds tilts closer to
  // 0 than the other unknowns.
  auto ridge = [&](size_t c) {
    const bool is_plane = (long long)c >= 3 * L.n + L.nv && (long long)c < L.g0;
    return is_plane ? 3.0 * reg : reg;
  };

  Rows rows(st, L, cimg);
  std::vector<double> sol(nun, 0.0), prev;
  // Iteratively reweighted least squares: the first pass weighs all rows equally, the next three
  // take Huber weights from the residuals of the solution before.
  for (int pass = 0; pass < 4; ++pass) {
    prev = sol;
    const bool weighted = pass > 0;
    std::vector<Eigen::Triplet<double>> trip;
    std::vector<double> rhs(nun, 0.0);
    // Per pair a dense block over the two photographs' columns and the vignetting pair.
    std::vector<long long> cols;
    std::vector<double> blk;
    const Store::Pair* cur = nullptr;
    // Several pairs may write the same matrix cell; setFromTriplets sums such duplicates.
    auto flush = [&]() {
      const size_t nc = cols.size();
      for (size_t a = 0; a < nc; ++a)
        for (size_t b = 0; b < nc; ++b)
          if (blk[a * nc + b] != 0.0)
            trip.emplace_back((int)cols[a], (int)cols[b], blk[a * nc + b]);
    };
    // A linear search will do, as a pair touches at most 14 columns: 6 gains, 2 vignetting, 4
    // plane and 2 gamma.
    auto slot = [&](long long c) {
      for (size_t q = 0; q < cols.size(); ++q)
        if (cols[q] == c) return q;
      cols.push_back(c);
      return cols.size() - 1;
    };
    int locs[3][10];
    rows.each([&](const Row& r, double y, size_t, const Store::Pair& p) {
      if (cur != &p) {
        if (cur) flush();
        cur = &p;
        cols.clear();
        // every column this pair's rows touch (the same in every row of one channel), so
        // the block and each entry's place in it are fixed up front
        Row probe;
        double yy;
        for (int ch = 0; ch < 3; ++ch) {
          // Sample p.start exists because the sampler drops pairs with fewer than 100 good
          // samples.
          rows.make(p, p.start, ch, probe, yy);
          for (int e = 0; e < probe.cnt; ++e) locs[ch][e] = (int)slot(probe.col[e]);
        }
        blk.assign(cols.size() * cols.size(), 0.0);
      }
      const double w = weighted ? huber_weight(Rows::residual(r, y, prev), huber) : 1.0;
      const double w2 = w * w;
      const size_t nc = cols.size();
      // The first column is 3·i + ch, so taking off 3·i gives the channel.
      const int* loc = locs[r.col[0] - 3LL * p.i];
      for (int e = 0; e < r.cnt; ++e) {
        const double we = w2 * r.val[e];
        rhs[(size_t)r.col[e]] += we * y;
        double* brow = &blk[(size_t)loc[e] * nc];
        for (int f = 0; f < r.cnt; ++f) brow[loc[f]] += we * r.val[f];
      }
    });
    // The last pair has no successor to trigger its flush.
    if (cur) flush();
    // Gives every column a positive diagonal, so a photograph without rows solves to 0 instead of
    // making the matrix singular.
    for (size_t c = 0; c < nun; ++c) trip.emplace_back((int)c, (int)c, ridge(c) * ridge(c));
    if (gamma)
      for (size_t i = 0; i < n; ++i)
        for (size_t j = 0; j < n; ++j)
          if (wg[i] * wg[j] != 0.0)
            trip.emplace_back((int)(L.g0 + (long long)i), (int)(L.g0 + (long long)j),
                              wg[i] * wg[j]);
    Eigen::SparseMatrix<double> N((Eigen::Index)nun, (Eigen::Index)nun);
    N.setFromTriplets(trip.begin(), trip.end());
    trip.clear();
    trip.shrink_to_fit();
    Eigen::SimplicialLDLT<Eigen::SparseMatrix<double>> ldlt(N);
    // NaN marks failure: unless both factorisation and solve succeed, the finite check below sends
    // this pass to LSQR.
    std::vector<double> x(nun, std::numeric_limits<double>::quiet_NaN());
    if (ldlt.info() == Eigen::Success) {
      Eigen::VectorXd xv =
          ldlt.solve(Eigen::Map<const Eigen::VectorXd>(rhs.data(), (Eigen::Index)nun));
      if (ldlt.info() == Eigen::Success) x.assign(xv.data(), xv.data() + nun);
    }
    if (!all_finite(x)) {
      // Least squares on the weighted rows themselves, formed on the fly.
      std::vector<double> wrow(m, 1.0), b(m + nun + (gamma ? 1 : 0), 0.0);
      // The stacked system has m data rows, nun ridge rows and, with gamma, one anchor row; the
      // targets of the last two kinds stay 0. Working on the rows avoids the squared condition
      // number of the normal equations.
      rows.each([&](const Row& r, double y, size_t k, const Store::Pair&) {
        wrow[k] = weighted ? huber_weight(Rows::residual(r, y, prev), huber) : 1.0;
        b[k] = wrow[k] * y;
      });
      const size_t mm = b.size();
      auto av = [&](const double* v, double* out) {
        rows.each([&](const Row& r, double, size_t k, const Store::Pair&) {
          double acc = 0.0;
          for (int e = 0; e < r.cnt; ++e) acc += r.val[e] * v[r.col[e]];
          out[k] = wrow[k] * acc;
        });
        for (size_t c = 0; c < nun; ++c) out[m + c] = ridge(c) * v[c];
        if (gamma) {
          double acc = 0.0;
          for (size_t i = 0; i < n; ++i) acc += wg[i] * v[(size_t)L.g0 + i];
          out[m + nun] = acc;
        }
      };
      // Must remain the exact transpose of `av`, with row weights, ridge and anchor included,
      // because LSQR relies on the two matching.
      auto atv = [&](const double* u, double* out) {
        std::fill(out, out + nun, 0.0);
        rows.each([&](const Row& r, double, size_t k, const Store::Pair&) {
          const double uk = wrow[k] * u[k];
          for (int e = 0; e < r.cnt; ++e) out[r.col[e]] += r.val[e] * uk;
        });
        for (size_t c = 0; c < nun; ++c) out[c] += ridge(c) * u[m + c];
        if (gamma)
          for (size_t i = 0; i < n; ++i) out[(size_t)L.g0 + i] += wg[i] * u[m + nun];
      };
      LsqrOptions lo;
      lo.atol = 1e-8;
      lo.btol = 1e-8;
      lo.iter_lim = 400;
      x = lsqr(mm, nun, av, atv, b.data(), lo).x;
    }
    sol = std::move(x);
  }

  // Statistics of the unclipped solution.
  std::vector<double> absres(m);
  std::vector<float> absy(m);
  rows.each([&](const Row& r, double y, size_t k, const Store::Pair&) {
    absres[k] = std::fabs(Rows::residual(r, y, sol));
    absy[k] = std::fabs((float)y);
  });

  // a + b is the vignetting exponent at rr = 1; above 0 it means brightening away from the centre,
  // and the fit is repeated without vignetting. The repeat has nv = 0, so it cannot recurse again,
  // and the same seed gives it the same samples.
  if (L.nv == 2 && sol[3 * n] + sol[3 * n + 1] > 0.0)
    return solve_fixed(items, n_img, per_pair, seed, false, min_pairs, huber, planes, gamma, s);

  Solution out;
  out.n = L.n;
  const double glo = s.GAMMA_LIM.at(0), ghi = s.GAMMA_LIM.at(1);
  out.gain.assign(3 * n, 1.0);
  for (size_t i = 0; i < n; ++i)
    for (int ch = 0; ch < 3; ++ch) {
      double F = sol[3 * i + ch];
      // Undoes the centring with the clamped offset, the one the gamma table reports. An offset of
      // 0.6 under a limit of 1.4 counts as 0.4; with a mean of -0.7, F shifts by -0.28.
      if (gamma) F += std::clamp(sol[(size_t)L.g0 + i], glo - 1.0, ghi - 1.0) * cimg[i];
      if (!used[i]) F = 0.0;
      // The gain is the inverse of the photograph's factor, hence the minus sign: F = 0.182 gives
      // about 0.83.
      out.gain[3 * i + ch] = std::clamp(std::exp(-F), s.GAIN_LIM.at(0), s.GAIN_LIM.at(1));
    }
  if (L.nv == 2) {
    out.a = sol[3 * n];
    out.b = sol[3 * n + 1];
  }
  if (planes) {
    // Unused photographs keep neutral entries, 0 here and 1 in the gamma table.
    std::vector<double> pl(2 * n, 0.0);
    const size_t b = 3 * n + (size_t)L.nv;
    for (size_t i = 0; i < n; ++i)
      if (used[i])
        for (int c = 0; c < 2; ++c)
          pl[2 * i + c] = std::clamp(sol[b + 2 * i + c], -s.PLANE_LIM, s.PLANE_LIM);
    out.plane = std::move(pl);
  }
  if (gamma) {
    std::vector<double> gm(n, 1.0);
    for (size_t i = 0; i < n; ++i)
      if (used[i]) gm[i] = std::clamp(1.0 + sol[(size_t)L.g0 + i], glo, ghi);
    out.gamma = std::move(gm);
  }
  out.pairs = (long long)st.pairs.size();
  out.used = (long long)std::count(used.begin(), used.end(), true);
  out.residual = median(std::span<const double>(absres));
  out.samples = (long long)(m / 3);
  out.before = (double)median(std::span<const float>(absy));
  out.after = out.residual;
  return out;
}

}  // namespace

Judged judged(const Solution& r) {
  Judged j;
  j.gain = r.gain;
  j.a = r.a;
  j.b = r.b;
  j.vignette = r.a != 0.0 || r.b != 0.0;
  j.plane = r.plane;
  j.gamma = r.gamma;
  return j;
}

// Median over the samples of the mean absolute log difference between the two corrected sides: 0
// is perfect agreement, 0.02 about 2 percent. NaN when no pair yields samples. Another seed
// changes the draw only in pairs with more than per_pair common cells; smaller ones use all their
// cells each time.
double holdout_diff(const Items& items, long long n_img, const Judged& r, long long per_pair,
                    long long seed, const Settings& s) {
  SeededRandom rng((uint64_t)seed);
  const Boxes bx = boxes(items);
  PairSampler sampler(items, bx, n_img, per_pair,
                      [&rng](long long n, long long k) { return rng.choice(n, k); });
  std::vector<float> diffs;
  auto correction = [&](long long i) {
    const size_t rowsg = r.gain.size() / 3;
    if (i < 0 || (size_t)i >= rowsg) throw IndexError("index out of bounds for the gain table");
    Correction c;
    for (int ch = 0; ch < 3; ++ch) c.gain[ch] = r.gain[3 * (size_t)i + ch];
    c.vignette = r.vignette;
    c.a = r.a;
    c.b = r.b;
    if (r.plane) {
      if ((size_t)i >= r.plane->size() / 2)
        throw IndexError("index out of bounds for the plane table");
      c.plane = std::array<double, 2>{(*r.plane)[2 * i], (*r.plane)[2 * i + 1]};
    }
    if (r.gamma) {
      if ((size_t)i >= r.gamma->size()) throw IndexError("index out of bounds for the gamma table");
      c.gamma = (*r.gamma)[(size_t)i];
    }
    return c;
  };
  while (auto set = sampler.next()) {
    const int k = (int)set->k;
    // These mats wrap the set's vectors without copying, so `set` must outlive their use.
    cv::Mat ca(k, 1, CV_32FC3, set->ca.data()), cb(k, 1, CV_32FC3, set->cb.data());
    cv::Mat ra(k, 1, CV_32FC(set->la), set->ra.data()), rb(k, 1, CV_32FC(set->lb), set->rb.data());
    cv::Mat fa = apply(ca, ra, correction(set->i), s);
    cv::Mat fb = apply(cb, rb, correction(set->j), s);
    const float* pa = fa.ptr<float>();
    const float* pb = fb.ptr<float>();
    for (int q = 0; q < k; ++q) {
      // Corrected values under 1 are raised to 1 before the logarithm, so a zero or negative one
      // cannot give an infinity or NaN.
      float acc = 0.0f;
      for (int ch = 0; ch < 3; ++ch)
        acc += std::fabs(std::log(std::max(pa[3 * q + ch], 1.0f)) -
                         std::log(std::max(pb[3 * q + ch], 1.0f)));
      diffs.push_back(acc / 3.0f);
    }
  }
  if (diffs.empty()) return std::numeric_limits<double>::quiet_NaN();
  return (double)median(std::span<const float>(diffs));
}

std::optional<Solution> solve(const Items& items, long long n_img, const SolveOptions& opt,
                              const Settings& s) {
  // Comes first because the limit lists are later read at positions 0 and 1.
  s.Check();
  const long long per_pair =
      opt.per_pair ? *opt.per_pair : auto_per_pair(boxes(items), n_img, std::nullopt, s);
  // The first present item alone decides whether planes are possible; a mix of layouts shows up
  // only when a sampled pair has one of each.
  const Item* first = nullptr;
  for (const auto& it : items)
    if (it) {
      first = &*it;
      break;
    }
  const bool layered = first && first->rr.channels() == 3;
  if (opt.fit_plane == PlaneMode::Auto) {
    auto off = solve_fixed(items, n_img, per_pair, opt.seed, opt.fit_vignette, opt.min_pairs,
                           opt.huber, false, opt.fit_gamma, s);
    if (!off || !layered) return off;
    auto on = solve_fixed(items, n_img, per_pair, opt.seed, opt.fit_vignette, opt.min_pairs,
                          opt.huber, true, opt.fit_gamma, s);
    if (!on) return off;
    // Both scores use the same seed + 1, hence the same samples, so they differ only through the
    // solutions.
    const double e_off = holdout_diff(items, n_img, judged(*off), per_pair, opt.seed + 1, s);
    const double e_on = holdout_diff(items, n_img, judged(*on), per_pair, opt.seed + 1, s);
    // Planes must win by a margin: with PLANE_AUTO_GAIN 0.05 and e_off 0.040, e_on may be at most
    // 0.038. A NaN score keeps the solution without planes.
    const bool use =
        std::isfinite(e_on) && std::isfinite(e_off) && e_on <= (1.0 - s.PLANE_AUTO_GAIN) * e_off;
    Solution best = use ? std::move(*on) : std::move(*off);
    best.plane_auto = PlaneAuto{e_off, e_on, use};
    return best;
  }
  // Without x and y layers, On solves without planes rather than failing.
  const bool planes = opt.fit_plane == PlaneMode::On && layered;
  return solve_fixed(items, n_img, per_pair, opt.seed, opt.fit_vignette, opt.min_pairs, opt.huber,
                     planes, opt.fit_gamma, s);
}

}  // namespace velmora::radiometry
