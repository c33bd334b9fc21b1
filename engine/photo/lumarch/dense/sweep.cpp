/*
 * Refines a prior height grid by testing a set of height offsets per cell and keeping the one at
 * which the photographs agree best. dense_dsm prepares the prior, offsets and view boxes, possibly
 * after a coarser run of itself through coarse_prior, and hands tiles to do_tile. A tile samples
 * its views at each offset, turns their disagreement into a cost volume, optionally aggregates it,
 * and writes height and confidence for its own cells. The tiles share the two output grids in
 * SweepRun, which must hold the prior and zeros beforehand because a tile may return without
 * writing. Filling, smoothing and the support mask follow.
 */
#include "photo/lumarch/dense/sweep.hpp"

#include <immintrin.h>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <functional>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>

#include "base/cpus.hpp"
#include "base/errors.hpp"
#include "base/pool.hpp"
#include "base/pyformat.hpp"
#include "base/stats.hpp"
#include "photo/lumarch/dense/fill.hpp"
#include "photo/lumarch/dense/level_kernels.hpp"
#include "photo/lumarch/dense/sgm.hpp"

namespace velmora::lumarch {

namespace {

// Bilinear sample with zero outside the image.
inline float bilinear0(const cv::Mat& g, float x, float y) {
  // The weights are the distances to the lower neighbours: x = 2.25 gives x0 = 2 and ax = 0.25, so
  // column 2 counts 0.75 and column 3 counts 0.25. The coordinates must fit an int; direct_levels
  // passes either a position inside the frame or -10.
  const float fx0 = std::floor(x), fy0 = std::floor(y);
  const int x0 = (int)fx0, y0 = (int)fy0;
  const float ax = x - fx0, ay = y - fy0;
  auto at = [&](int r, int c) -> float {
    if (r < 0 || c < 0 || r >= g.rows || c >= g.cols) return 0.0f;
    return g.ptr<float>(r)[c];
  };
  // With all four neighbours inside the image the bounds tests can be skipped. Otherwise each
  // missing neighbour contributes zero, which darkens samples at the rim.
  if (x0 >= 0 && y0 >= 0 && x0 + 1 < g.cols && y0 + 1 < g.rows) {
    const float* r0 = g.ptr<float>(y0);
    const float* r1 = g.ptr<float>(y0 + 1);
    return (1 - ay) * ((1 - ax) * r0[x0] + ax * r0[x0 + 1]) +
           ay * ((1 - ax) * r1[x0] + ax * r1[x0 + 1]);
  }
  return (1 - ay) * ((1 - ax) * at(y0, x0) + ax * at(y0, x0 + 1)) +
         ay * ((1 - ax) * at(y0 + 1, x0) + ax * at(y0 + 1, x0 + 1));
}

// Per-cell cost over the views' samples S and masks M ([view][cell]); views outer so
// every pass runs over contiguous cells.
void level_cost(const std::vector<float>& S, const std::vector<float>& M, size_t nv, size_t n,
                bool var, float fallback, float* cost) {
  // A masked view adds nothing to the count, the sum or the deviation. Two views seeing 1.0 and
  // 0.6 have the mean 0.8 and deviations of 0.2 each, so the absolute cost is 0.2 and the squared
  // one 0.04.
  std::vector<float> cnt(n, 0.0f), sum(n, 0.0f), mean(n), t(n, 0.0f);
  for (size_t v = 0; v < nv; ++v) {
    const float* s = S.data() + v * n;
    const float* m = M.data() + v * n;
    for (size_t c = 0; c < n; ++c) {
      cnt[c] += m[c];
      sum[c] += s[c] * m[c];
    }
  }
  for (size_t c = 0; c < n; ++c) mean[c] = sum[c] / std::max(cnt[c], 1.0f);
  for (size_t v = 0; v < nv; ++v) {
    const float* s = S.data() + v * n;
    const float* m = M.data() + v * n;
    if (var) {
      for (size_t c = 0; c < n; ++c) {
        const float d = s[c] * m[c] - mean[c];
        t[c] += d * d * m[c];
      }
    } else {
      for (size_t c = 0; c < n; ++c) t[c] += std::fabs(s[c] * m[c] - mean[c]) * m[c];
    }
  }
  // One view alone always agrees with itself and would cost 0, the best possible match, so cells
  // seen by fewer than two views take the fallback.
  for (size_t c = 0; c < n; ++c)
    cost[c] = cnt[c] >= 2.0f ? t[c] / std::max(cnt[c], 1.0f) : fallback;
}

void box_into(const std::vector<float>& cost, int h, int w, long long win, float* out) {
  // Both matrices wrap existing memory without copying. The const_cast serves the constructor, as
  // src is only read; dst already has the size and type that blur asks for, so the result lands in
  // out.
  cv::Mat src(h, w, CV_32F, const_cast<float*>(cost.data()));
  cv::Mat dst(h, w, CV_32F, out);
  cv::blur(src, dst, cv::Size((int)win, (int)win), cv::Point(-1, -1), cv::BORDER_REFLECT_101);
}

// scipy's 'reflect' index (edge repeated), for any offset.
inline int reflect(int p, int n) {
  if (n == 1) return 0;
  // The pattern repeats every 2n: for n = 4, index -1 becomes 7 and folds to 0, index 4 folds to 3
  // and index 5 to 2. The C++ remainder keeps the sign of p, hence the correction for negative
  // values.
  const int period = 2 * n;
  p %= period;
  if (p < 0) p += period;
  return p < n ? p : period - 1 - p;
}

}  // namespace

namespace detail {

void fast_levels_with(const SweepRun& run, const std::vector<int>& views,
                      const std::vector<double>& XX, const std::vector<double>& YY,
                      const std::vector<double>& pz, float* vol, int h, int w, bool avx2) {
  // Projection before the division is linear in height, so each view's terms split into a part at
  // the prior height, computed once per cell, and the level offset times the third row of R. The
  // base is formed in double and stored as float.
  const Settings& s = *run.s;
  const size_t n = (size_t)h * (size_t)w, nl = run.levels.size();
  struct Entry {
    int i;
    std::unique_ptr<float[]> A0, B0, W0;  // written in full before use
    double a, b, wz, bx, by;
  };
  std::vector<Entry> base;
  for (int i : views) {
    const Eigen::Matrix3d& R = (*run.cams)[(size_t)i].R;
    const Eigen::Vector3d& C = (*run.cams)[(size_t)i].C;
    Entry e;
    e.i = i;
    e.wz = R(2, 2);
    // The depth test below reads the first and last level, which an empty level list does not
    // have.
    if (nl == 0) continue;
    // k is the focal length in pixels of the reduced grey image, which saves a rescaling per
    // sample.
    const double sc = run.gray[(size_t)i]->sc, k = (*run.cams)[(size_t)i].f * sc;
    e.A0.reset(new float[n]);
    e.B0.reset(new float[n]);
    e.W0.reset(new float[n]);
    double wmin = std::numeric_limits<double>::infinity();
    for (size_t c = 0; c < n; ++c) {
      const double dx = XX[c] - C.x(), dy = YY[c] - C.y(), dz = pz[c] - C.z();
      const double x0 = dx * R(0, 0) + dy * R(1, 0) + dz * R(2, 0);
      const double y0 = dx * R(0, 1) + dy * R(1, 1) + dz * R(2, 1);
      const double w0 = dx * R(0, 2) + dy * R(1, 2) + dz * R(2, 2);
      wmin = std::min(wmin, w0);
      e.A0[c] = (float)(k * x0);
      e.B0[c] = (float)(k * y0);
      e.W0[c] = (float)w0;
    }
    // Depth changes linearly with the level, so testing the shallowest cell at both ends of the
    // range covers all cells and levels. With wmin = 10, wz = -0.9 and levels from -12 to 12 the
    // least depth is 10 - 10.8 = -0.8, and the view is dropped for the whole tile. The negated
    // form also drops a view whose depth is not a number.
    if (!(wmin + std::min(run.levels.front() * e.wz, run.levels.back() * e.wz) > 1.0)) continue;
    e.a = k * R(2, 0);
    e.b = k * R(2, 1);
    // Photograph coordinates have pixel centres at half integers, the grey samples at integers; a
    // centre of 2000 at scale 0.25 becomes 499.5.
    e.bx = (*run.cams)[(size_t)i].cx() * sc - 0.5;
    e.by = (*run.cams)[(size_t)i].cy() * sc - 0.5;
    base.push_back(std::move(e));
  }
  // Nothing can be compared, so the volume is flat. do_tile then finds its minimum at level 0,
  // which it does not accept, and the cells keep their prior heights.
  if (base.size() < 2) {
    std::fill(vol, vol + nl * n, 2.0f);
    return;
  }
  const size_t nv = base.size();
  const bool var = s.COST_MODE == "var";
  const long long win = s.SGM ? s.SGM_WIN : s.DENSE_WIN;
  // Cells in runs short enough for every view's terms and samples to stay in the
  // processor's caches through all the levels; the raw costs go into vol, which is
  // box-filtered level by level afterwards.
  const size_t run_len = std::min(n, (size_t)256);
  std::vector<float> S(nv * run_len), M(nv * run_len), work(3 * run_len);
  std::vector<LevelView> lv(nl * nv);
  // These terms depend on level and view alone, so they are tabulated once; the runs below fill in
  // the cell pointers on a copy.
  for (size_t li = 0; li < nl; ++li) {
    const double d = run.levels[li];
    for (size_t vi = 0; vi < nv; ++vi) {
      const Entry& e = base[vi];
      const cv::Mat& g = run.gray[(size_t)e.i]->g;
      LevelView& v = lv[li * nv + vi];
      v.g = g.ptr<float>(0);
      v.stride = g.step1();
      v.dwz = (float)(d * e.wz);
      v.da = (float)(d * e.a);
      v.db = (float)(d * e.b);
      v.bx = (float)e.bx;
      v.by = (float)e.by;
      // The same margin as in direct_levels: u < W - 3 / sc becomes u * sc - 0.5 < W * sc - 3.5 in
      // grey pixels, with g.cols in the place of W * sc.
      v.xhi = (float)g.cols - 3.5f;
      v.yhi = (float)g.rows - 3.5f;
    }
  }
  const float fallback = var ? 4.0f : 2.0f;
  for (size_t c0 = 0; c0 < n; c0 += run_len) {
    // The last run may be shorter than run_len. S and M keep run_len as their stride between
    // views, so both numbers go to view_cost.
    const size_t m = std::min(run_len, n - c0);
    for (size_t li = 0; li < nl; ++li) {
      for (size_t vi = 0; vi < nv; ++vi) {
        LevelView v = lv[li * nv + vi];
        v.A0 = base[vi].A0.get() + c0;
        v.B0 = base[vi].B0.get() + c0;
        v.W0 = base[vi].W0.get() + c0;
        sample_view(v, m, S.data() + vi * run_len, M.data() + vi * run_len, avx2);
      }
      view_cost(S.data(), M.data(), nv, run_len, m, var, fallback, work.data(), vol + li * n + c0,
                avx2);
    }
  }
  // The filter reads neighbouring cells, so it can start only when all runs of a level are
  // written. Each level is copied out first because its filtered form goes back to the same place.
  std::vector<float> cost(n);
  for (size_t li = 0; li < nl; ++li) {
    std::copy(vol + li * n, vol + (li + 1) * n, cost.begin());
    box_into(cost, h, w, win, vol + li * n);
  }
}

}  // namespace detail

void fast_levels(const SweepRun& run, const std::vector<int>& views, const std::vector<double>& XX,
                 const std::vector<double>& YY, const std::vector<double>& pz, float* vol, int h,
                 int w) {
  detail::fast_levels_with(run, views, XX, YY, pz, vol, h, w, true);
}

namespace {

// Per level anew: float64 projection, strict tests against the photograph's own size.
void direct_levels(const SweepRun& run, const std::vector<int>& views,
                   const std::vector<double>& XX, const std::vector<double>& YY,
                   const std::vector<double>& pz, float* vol, int h, int w) {
  // The slower counterpart of fast_levels_with: visibility is decided per cell and level instead
  // of dropping a view for the whole tile, and no view terms are carried from one level to the
  // next.
  const Settings& s = *run.s;
  const size_t n = (size_t)h * (size_t)w, nl = run.levels.size(), nv = views.size();
  const long long win = s.SGM ? s.SGM_WIN : s.DENSE_WIN;
  std::vector<float> cost(n);
  for (size_t li = 0; li < nl; ++li) {
    const double d = run.levels[li];
    std::vector<float> S(nv * n, 0.0f), M(nv * n, 0.0f);
    for (size_t vi = 0; vi < nv; ++vi) {
      const size_t i = (size_t)views[vi];
      const GrayEntry& ge = *run.gray[i];
      const double sc = ge.sc, f = (*run.cams)[i].f;
      const Eigen::Matrix3d& R = (*run.cams)[i].R;
      const Eigen::Vector3d& C = (*run.cams)[i].C;
      const double W = run.wh[i][0], H = run.wh[i][1];
      for (size_t c = 0; c < n; ++c) {
        const double px = XX[c] - C.x(), py = YY[c] - C.y(), pzz = pz[c] + d - C.z();
        const double xc = px * R(0, 0) + py * R(1, 0) + pzz * R(2, 0);
        const double yc = px * R(0, 1) + py * R(1, 1) + pzz * R(2, 1);
        const double zc = px * R(0, 2) + py * R(1, 2) + pzz * R(2, 2);
        const double u = f * xc / zc + (*run.cams)[i].cx(), v = f * yc / zc + (*run.cams)[i].cy();
        // The margin is three pixels of the grey image expressed in photograph pixels, 12 at sc =
        // 0.25. A value that is not a number fails these comparisons and counts as unseen.
        const bool ok = zc > 1 && 3 / sc < u && u < W - 3 / sc && 3 / sc < v && v < H - 3 / sc;
        // At -10 all four neighbours lie outside the image, so an unseen cell samples as 0 with
        // mask 0.
        const float mx = ok ? (float)(u * sc - 0.5) : -10.0f,
                    my = ok ? (float)(v * sc - 0.5) : -10.0f;
        S[vi * n + c] = bilinear0(ge.g, mx, my);
        M[vi * n + c] = ok ? 1.0f : 0.0f;
      }
    }
    level_cost(S, M, nv, n, false, 2.0f, cost.data());
    box_into(cost, h, w, win, vol + li * n);
  }
}

// Whether two or more of the views see the point (x, y) at the heights za and zb, by the
// frame test of the level sampling. The vertical through a point projects onto a line in
// a photograph and the frame is convex, so a view that sees both heights sees every
// height between.
bool seen_by_two(const SweepRun& run, const std::vector<int>& views, double x, double y, double za,
                 double zb) {
  // A view counts only if it sees both heights, and the search stops at the second such view.
  int n = 0;
  for (int i : views) {
    const scene::Camera& cam = (*run.cams)[(size_t)i];
    const double sc = run.gray[(size_t)i]->sc, f = cam.f;
    const Eigen::Matrix3d& R = cam.R;
    const Eigen::Vector3d& C = cam.C;
    const double W = run.wh[(size_t)i][0], H = run.wh[(size_t)i][1];
    auto sees = [&](double z) {
      const double px = x - C.x(), py = y - C.y(), pzz = z - C.z();
      const double xc = px * R(0, 0) + py * R(1, 0) + pzz * R(2, 0);
      const double yc = px * R(0, 1) + py * R(1, 1) + pzz * R(2, 1);
      const double zc = px * R(0, 2) + py * R(1, 2) + pzz * R(2, 2);
      const double u = f * xc / zc + cam.cx(), v = f * yc / zc + cam.cy();
      return zc > 1 && 3 / sc < u && u < W - 3 / sc && 3 / sc < v && v < H - 3 / sc;
    };
    if (sees(za) && sees(zb) && ++n >= 2) return true;
  }
  return false;
}

}  // namespace

// Computes costs for the tile at row r0 and column c0 plus a halo, but writes only the tile's own
// cells, so tiles can run at the same time on shared grids. A null engine means the processor does
// the work.
void do_tile(SweepRun& run, long long r0, long long c0, TileEngine* engine) {
  const Settings& s = *run.s;
  const long long T = s.DENSE_TILE, HL = s.DENSE_HALO;
  // The halo gives the box filter and the scans real neighbours at the tile's rim and is cut at
  // the grid's edge. With T = 100, HL = 10 and r0 = 100, rows 90 to 209 are computed.
  const long long ra = std::max(r0 - HL, 0LL), rb = std::min(r0 + T + HL, (long long)run.rows);
  const long long ca = std::max(c0 - HL, 0LL), cb = std::min(c0 + T + HL, (long long)run.cols);
  const int h = (int)(rb - ra), w = (int)(cb - ca);
  if (h <= 0 || w <= 0) return;
  const size_t n = (size_t)h * (size_t)w, nl = run.levels.size();
  std::vector<double> xs((size_t)w), ys((size_t)h);
  // Coordinates are those of cell centres. Row 0 is at the top, so ys falls with the row index and
  // ys.front() is the largest y, which the box test below relies on.
  for (int c = 0; c < w; ++c) xs[(size_t)c] = run.x0 + ((double)(ca + c) + 0.5) * run.res;
  for (int r = 0; r < h; ++r) ys[(size_t)r] = run.y1 - ((double)(ra + r) + 0.5) * run.res;
  std::vector<double> XX(n), YY(n), pz(n);
  for (int r = 0; r < h; ++r) {
    const float* pr = run.prior.ptr<float>((int)ra + r) + ca;
    for (int c = 0; c < w; ++c) {
      const size_t k = (size_t)r * (size_t)w + (size_t)c;
      XX[k] = xs[(size_t)c];
      YY[k] = ys[(size_t)r];
      pz[k] = (double)pr[c];
    }
  }
  std::vector<int> views;
  for (size_t i = 0; i < run.cams->size(); ++i) {
    if (!run.gray[i]) continue;
    // The box is read as least x, greatest x, least y, greatest y; a view stays if its box touches
    // the block including the halo.
    const auto& b = run.vbox[i];
    if (b[0] <= xs.back() && b[1] >= xs.front() && b[2] <= ys.front() && b[3] >= ys.back())
      views.push_back((int)i);
  }
  // Z and conf are left alone here: dense_dsm has set them to the prior and to 0.
  if (views.size() < 2) return;
  // A paged engine with fewer slots than this tile has views cannot take it, so the processor
  // does.
  if (engine && engine->paged() && (long long)views.size() > engine->nslots()) engine = nullptr;
  std::vector<float> vol;
  const long long win = s.SGM ? s.SGM_WIN : s.DENSE_WIN;
  if (engine) {
    auto v = engine->tile_volume(views, xs.front(), ys.front(), run.res, pz, h, w, s.SGM_P1,
                                 s.SGM_P2, win, s.SGM, s.COST_MODE == "var", s.SGM8);
    // A foreign engine may skip a tile: it keeps its prior heights, unconfident.
    if (!v) return;
    // The selection below indexes the volume as [level][cell] without further checks, so a wrong
    // size has to stop here.
    if (v->size() != nl * n) throw ValueError("the engine's cost volume has the wrong shape");
    vol = std::move(*v);
  } else {
    // Every element is written by the level function.
    std::unique_ptr<float[]> raw(new float[nl * n]);
    if (s.FAST_SAMPLE)
      fast_levels(run, views, XX, YY, pz, raw.get(), h, w);
    else
      direct_levels(run, views, XX, YY, pz, raw.get(), h, w);
    if (s.SGM)
      vol = sgm_aggregate(raw.get(), nl, (size_t)h, (size_t)w, s.SGM_P1, s.SGM_P2, s.SGM8);
    else
      vol.assign(raw.get(), raw.get() + nl * n);
  }
  // From here on rows and columns count within the block. In the example above ia is 10 and ib is
  // 110; the last tile in a row or column ends with the grid.
  const long long ia = r0 - ra, ib = ia + std::min((long long)run.rows - r0, T);
  const long long ja = c0 - ca, jb = ja + std::min((long long)run.cols - c0, T);
  const float conf_cost = (float)s.CONF_COST, conf_ratio = (float)s.CONF_RATIO;
  const float amb = (float)s.AMB_RATIO, dz = (float)s.DENSE_DZ;
  // Least cost, its level and the cost sum of one row's cells, levels outermost so that
  // every pass reads contiguous costs; ties keep the lowest level.
  const size_t m = (size_t)std::max(0LL, jb - ja);
  std::vector<float> rmin(m), rsum(m);
  std::vector<unsigned> rli(m);
  for (long long r = ia; r < ib; ++r) {
    const size_t k0 = (size_t)r * (size_t)w + (size_t)ja;
    for (size_t j = 0; j < m; ++j) {
      rmin[j] = vol[k0 + j];
      rsum[j] = 0.0f;
      rli[j] = 0;
    }
    // Level 0 has already seeded rmin but is visited again so that its cost enters the sum; the
    // strict comparison leaves the minimum unchanged on equal costs.
    for (size_t l = 0; l < nl; ++l) {
      const float* vl = vol.data() + l * n + k0;
      for (size_t j = 0; j < m; ++j) {
        const float v = vl[j];
        rsum[j] += v;
        const bool lower = v < rmin[j];
        rmin[j] = lower ? v : rmin[j];
        rli[j] = lower ? (unsigned)l : rli[j];
      }
    }
    for (long long c = ja; c < jb; ++c) {
      const size_t k = (size_t)r * (size_t)w + (size_t)c, j = (size_t)(c - ja);
      const size_t li = rli[j];
      const float cmin = rmin[j], sum = rsum[j];
      const float cmean = sum / (float)nl;
      // At the lowest or highest level the missing neighbour is replaced by the level itself. The
      // offset found there goes unused, because such a level is never accepted.
      const size_t lm = li > 0 ? li - 1 : 0, lp = std::min(li + 1, nl - 1);
      const float cm = vol[lm * n + k], cp = vol[lp * n + k];
      // A parabola through the three costs places the minimum between levels. Costs of 0.5, 0.2
      // and 0.3 give den = 0.4 and sub = 0.5 * 0.2 / 0.4 = 0.25, a quarter step towards the
      // cheaper upper neighbour. A flat triple keeps the level, and the clamp stops the offset at
      // half a step.
      const float den = cm - 2.0f * cmin + cp;
      float sub = std::fabs(den) > 1e-6f ? 0.5f * (cm - cp) / den : 0.0f;
      sub = std::clamp(sub, -0.5f, 0.5f);
      const double zd = pz[k] + run.levels[li] + (double)(sub * dz);
      // A match has to be cheap in itself and clearly below the cell's mean cost. It must also lie
      // inside the range, since a minimum at either end may still be falling beyond it. Fewer than
      // three levels therefore give no confident cell.
      bool good = cmin < conf_cost && cmin < conf_ratio * cmean && li > 0 && li < nl - 1;
      // A level fewer than two views see costs the fallback, far above a match, and lifts
      // the mean the ratio test compares with: beside the block's edge, where the prior
      // height falls outside all photographs but one and only lower levels inside two, a
      // chance match there would pass. Two views must see the cell from the prior height to
      // the chosen one.
      if (good) good = seen_by_two(run, views, XX[k], YY[k], pz[k], zd);
      // Levels within two of the winner belong to the same dip. For li = 5 the rivals are levels 0
      // to 2 and 8 upwards; with amb = 1.1 and cmin = 0.2 the best of them must cost more than
      // 0.22. Without rivals c2 stays infinite and the cell passes.
      if (good && s.AMB_RATIO > 0) {
        float c2 = std::numeric_limits<float>::infinity();
        for (size_t l = 0; l < nl; ++l)
          if ((l > li ? l - li : li - l) > 2) c2 = std::min(c2, vol[l * n + k]);
        good = c2 > amb * cmin;
      }
      const int gr = (int)(ra + r), gc = (int)(ca + c);
      run.Z.at<float>(gr, gc) = good ? (float)zd : (float)pz[k];
      run.conf.at<uint8_t>(gr, gc) = good ? 1 : 0;
    }
  }
}

int prior_window(double res) {
  // Setting the lowest bit makes the window odd, so it has a centre cell: res = 0.5 gives 16 and
  // then 17. Coarse grids end at the least window of 3.
  long long size = round_half_even_int(8.0 / res) | 1LL;
  return (int)std::max(3LL, size);
}

namespace {

// p = the number of values < x; j = the number < y (lt) or <= y (!lt): positions in a
// sorted window by counting, free of unpredictable branches.
void count_two_generic(const float* w, unsigned n, float x, float y, bool lt, unsigned& p,
                       unsigned& j) {
  unsigned a = 0, b = 0;
  if (lt)
    for (unsigned q = 0; q < n; ++q) {
      a += w[q] < x;
      b += w[q] < y;
    }
  else
    for (unsigned q = 0; q < n; ++q) {
      a += w[q] < x;
      b += w[q] <= y;
    }
  p = a;
  j = b;
}

// Compiled for AVX2 whatever the build targets, so callers must have checked the processor first;
// median_reflect_sliding does so once for the whole grid.
__attribute__((target("avx2"))) void count_two_avx2(const float* w, unsigned n, float x, float y,
                                                    bool lt, unsigned& p, unsigned& j) {
  const __m256 xv = _mm256_set1_ps(x), yv = _mm256_set1_ps(y);
  __m256i a = _mm256_setzero_si256(), b = _mm256_setzero_si256();
  unsigned q = 0;
  for (; q + 8 <= n; q += 8) {
    const __m256 v = _mm256_loadu_ps(w + q);
    // A true comparison is all ones, -1 as an integer.
    a = _mm256_sub_epi32(a, _mm256_castps_si256(_mm256_cmp_ps(v, xv, _CMP_LT_OQ)));
    const __m256 c = lt ? _mm256_cmp_ps(v, yv, _CMP_LT_OQ) : _mm256_cmp_ps(v, yv, _CMP_LE_OQ);
    b = _mm256_sub_epi32(b, _mm256_castps_si256(c));
  }
  // Each of the eight lanes has counted its own share, so they are summed, and the n % 8 values
  // left over go through the scalar form.
  alignas(32) unsigned ab[8], bb[8];
  _mm256_store_si256(reinterpret_cast<__m256i*>(ab), a);
  _mm256_store_si256(reinterpret_cast<__m256i*>(bb), b);
  unsigned sa = 0, sb = 0;
  for (int k = 0; k < 8; ++k) {
    sa += ab[k];
    sb += bb[k];
  }
  unsigned ta = 0, tb = 0;
  count_two_generic(w + q, n - q, x, y, lt, ta, tb);
  p = sa + ta;
  j = sb + tb;
}

inline void count_two(const float* w, unsigned n, float x, float y, bool lt, bool avx2, unsigned& p,
                      unsigned& j) {
  if (avx2)
    count_two_avx2(w, n, x, y, lt, p, j);
  else
    count_two_generic(w, n, x, y, lt, p, j);
}

}  // namespace

namespace detail {

// Gathers and partly sorts the full window for every cell, which makes it the plain form that the
// sliding version falls back on.
cv::Mat median_reflect_select(const cv::Mat& Z, int size) {
  cv::Mat out(Z.size(), CV_32F);
  const int half = size / 2, rows = Z.rows, cols = Z.cols;
  // Reflected indices are tabulated with an offset of half, so entry r + dr is row r - half + dr
  // of the endless pattern and the loops need no border cases.
  std::vector<int> ri((size_t)(rows + 2 * half)), ci((size_t)(cols + 2 * half));
  for (int r = -half; r < rows + half; ++r) ri[(size_t)(r + half)] = reflect(r, rows);
  for (int c = -half; c < cols + half; ++c) ci[(size_t)(c + half)] = reflect(c, cols);
  parallel_for((size_t)rows, std::min(8, usable_cpus()), [&](size_t rr) {
    const int r = (int)rr;
    std::vector<float> win((size_t)size * (size_t)size);
    for (int c = 0; c < cols; ++c) {
      size_t k = 0;
      for (int dr = 0; dr < size; ++dr) {
        const float* zr = Z.ptr<float>(ri[(size_t)(r + dr)]);
        for (int dc = 0; dc < size; ++dc) win[k++] = zr[ci[(size_t)(c + dc)]];
      }
      std::nth_element(win.begin(), win.begin() + (long)(k / 2), win.end());
      out.at<float>(r, c) = win[k / 2];
    }
  });
  return out;
}

}  // namespace detail

namespace detail {

cv::Mat median_reflect_sliding(const cv::Mat& Z, int size, bool avx2) {
  // The window slides along each row as a sorted array: a step right swaps the leaving
  // column's values for the entering column's, one shift each; the median is the middle
  // entry. Comparisons need an order, so a grid with non-finite values takes the plain
  // selection per cell.
  bool finite = true;
  for (int r = 0; r < Z.rows && finite; ++r) {
    const float* zr = Z.ptr<float>(r);
    for (int c = 0; c < Z.cols; ++c)
      if (!std::isfinite(zr[c])) {
        finite = false;
        break;
      }
  }
  if (!finite || size < 3) return detail::median_reflect_select(Z, size);
  cv::Mat out(Z.size(), CV_32F);
  const int half = size / 2, rows = Z.rows, cols = Z.cols;
  std::vector<int> ri((size_t)(rows + 2 * half)), ci((size_t)(cols + 2 * half));
  for (int r = -half; r < rows + half; ++r) ri[(size_t)(r + half)] = reflect(r, rows);
  for (int c = -half; c < cols + half; ++c) ci[(size_t)(c + half)] = reflect(c, cols);
  const size_t nw = (size_t)size * (size_t)size, mid = nw / 2;
  avx2 = avx2 && level_kernels_use_avx2();
  parallel_for((size_t)rows, std::min(8, usable_cpus()), [&](size_t rr) {
    const int r = (int)rr;
    // Each row begins with a freshly sorted window of its own, so rows share nothing but the input
    // and the index tables and can run in parallel.
    std::vector<const float*> band((size_t)size);
    for (int dr = 0; dr < size; ++dr) band[(size_t)dr] = Z.ptr<float>(ri[(size_t)(r + dr)]);
    std::vector<float> win;
    win.reserve(nw);
    for (int dr = 0; dr < size; ++dr)
      for (int dc = 0; dc < size; ++dc) win.push_back(band[(size_t)dr][ci[(size_t)dc]]);
    std::sort(win.begin(), win.end());
    float* o = out.ptr<float>(r);
    o[0] = win[mid];
    for (int c = 1; c < cols; ++c) {
      // The window at c covers entries c to c + size - 1 of ci, so entry c - 1 leaves. If
      // reflection makes both the same column, the contents do not change.
      const int gone = ci[(size_t)(c - 1)], come = ci[(size_t)(c + size - 1)];
      if (gone != come)
        for (int dr = 0; dr < size; ++dr) {
          const float x = band[(size_t)dr][gone], y = band[(size_t)dr][come];
          if (x == y) continue;
          float* w = win.data();
          // p: the first x; j: the first value >= y (y > x) or > y (y < x).
          unsigned p = 0, j = 0;
          count_two(w, (unsigned)nw, x, y, y > x, avx2, p, j);
          // In {1, 2, 4, 6, 9}, replacing 2 by 7 gives p = 1 and j = 4: 4 and 6 move left and 7
          // goes to index 3. Replacing 6 by 3 in the same array gives p = 3 and j = 2: 4 moves
          // right and 3 goes to index 2. The array is sorted again after each value, which the
          // next count needs.
          if (y > x) {
            std::memmove(w + p, w + p + 1, (j - 1 - p) * sizeof(float));
            w[j - 1] = y;
          } else {
            std::memmove(w + j + 1, w + j, (p - j) * sizeof(float));
            w[j] = y;
          }
        }
      o[c] = win[mid];
    }
  });
  return out;
}

}  // namespace detail

cv::Mat median_reflect(const cv::Mat& Z, int size) {
  return detail::median_reflect_sliding(Z, size, true);
}

namespace {

// Non-finite heights take the nearest finite height and lose their support.
void fill_nonfinite(cv::Mat& Z, cv::Mat& sup) {
  cv::Mat bad(Z.size(), CV_8U);
  int nbad = 0;
  for (int r = 0; r < Z.rows; ++r)
    for (int c = 0; c < Z.cols; ++c) {
      const bool b = !std::isfinite(Z.at<float>(r, c));
      bad.at<uint8_t>(r, c) = b ? 1 : 0;
      nbad += b;
    }
  if (nbad == 0) return;
  // Without a finite cell there is no nearest one to copy from.
  if (nbad == (int)Z.total()) throw ValueError("the input surface holds no finite height");
  cv::Mat dist, labels;
  // The transform measures the distance to the nearest zero cell, here a finite one. With a label
  // per zero pixel, a bad cell's label names its nearest finite cell; at turns labels back into
  // positions.
  cv::distanceTransform(bad, dist, labels, cv::DIST_L2, cv::DIST_MASK_PRECISE,
                        cv::DIST_LABEL_PIXEL);
  std::vector<std::pair<int, int>> at((size_t)Z.total() + 1);
  for (int r = 0; r < Z.rows; ++r)
    for (int c = 0; c < Z.cols; ++c)
      if (!bad.at<uint8_t>(r, c)) at[(size_t)labels.at<int>(r, c)] = {r, c};
  for (int r = 0; r < Z.rows; ++r)
    for (int c = 0; c < Z.cols; ++c)
      if (bad.at<uint8_t>(r, c)) {
        const auto p = at[(size_t)labels.at<int>(r, c)];
        // The source cell is finite and finite cells are not written here, so the order of the
        // fill does not matter.
        Z.at<float>(r, c) = Z.at<float>(p.first, p.second);
        sup.at<uint8_t>(r, c) = 0;
      }
}

// False cells not 4-connected through false cells to the border become true.
void fill_holes(cv::Mat& m) {
  // False cells reachable from the border are marked by a flood fill, and the unreached ones are
  // the holes. Cells are marked when pushed, so each enters the stack at most once, and the
  // explicit stack avoids deep recursion on large grids.
  const int rows = m.rows, cols = m.cols;
  cv::Mat seen = cv::Mat::zeros(m.size(), CV_8U);
  std::vector<std::pair<int, int>> stack;
  auto push = [&](int r, int c) {
    if (r < 0 || c < 0 || r >= rows || c >= cols) return;
    if (m.at<uint8_t>(r, c) || seen.at<uint8_t>(r, c)) return;
    seen.at<uint8_t>(r, c) = 1;
    stack.emplace_back(r, c);
  };
  for (int r = 0; r < rows; ++r) {
    push(r, 0);
    push(r, cols - 1);
  }
  for (int c = 0; c < cols; ++c) {
    push(0, c);
    push(rows - 1, c);
  }
  while (!stack.empty()) {
    auto [r, c] = stack.back();
    stack.pop_back();
    push(r - 1, c);
    push(r + 1, c);
    push(r, c - 1);
    push(r, c + 1);
  }
  for (int r = 0; r < rows; ++r)
    for (int c = 0; c < cols; ++c)
      if (!m.at<uint8_t>(r, c) && !seen.at<uint8_t>(r, c)) m.at<uint8_t>(r, c) = 1;
}

// Extra levels below and above the regular set, for one tile.
struct Widen {
  // Counts of levels, not heights; zero on both sides means the tile uses the regular set.
  long long below = 0, above = 0;
};

// A tile whose own 3D points stand farther from the prior than the swept range (a roof
// the sparse surface runs under, its points dropped as strays among the ground points
// around it) would otherwise take the cheapest of the wrong heights, often with
// confidence. Such a tile sweeps on, at the regular step, to a little beyond those
// points. Three points are needed on a side and the second farthest sets the reach, so
// one or two strays widen nothing and one stray sets no reach; the reach is capped at
// four times the regular range.
std::vector<Widen> widen_tiles(const SweepRun& run, const std::vector<double>& X, long long T,
                               double zr, double dz) {
  // Rounded up so that a partial tile at the right or bottom gets an entry. Entries are row by row
  // with ntc per row, the order dense_dsm uses to look them up.
  const long long ntr = (run.rows + T - 1) / T, ntc = (run.cols + T - 1) / T;
  std::vector<Widen> out((size_t)(ntr * ntc));
  if (!(zr >= 0) || !(dz > 0)) return out;
  std::vector<std::vector<double>> up(out.size()), down(out.size());
  for (size_t p = 0; p + 2 < X.size(); p += 3) {
    const double x = X[p], y = X[p + 1], z = X[p + 2];
    if (!std::isfinite(x) || !std::isfinite(y) || !std::isfinite(z)) continue;
    const double fc = (x - run.x0) / run.res, fr = (run.y1 - y) / run.res;
    // The range is tested in double before the cast to int, so far-off points cannot overflow it.
    if (!(fc >= 0 && fc < run.cols && fr >= 0 && fr < run.rows)) continue;
    const int r = (int)fr, c = (int)fc;
    const double o = z - (double)run.prior.at<float>(r, c);
    const size_t t = (size_t)((r / T) * ntc + c / T);
    // Only points outside the regular range are collected, as positive distances on either side.
    if (o > zr) up[t].push_back(o);
    else if (o < -zr) down[t].push_back(-o);
  }
  const double cap = 3.0 * zr;
  auto extra = [&](std::vector<double>& v) -> long long {
    if (v.size() < 3) return 0;
    // Descending order puts the second farthest at index 1. With zr = 10, dz = 0.5 and distances
    // 14, 16 and 30 that is 16; four steps of margin make beyond = 16 + 2 - 10 = 8, or 16 extra
    // levels. The cap here would be 30.
    std::nth_element(v.begin(), v.begin() + 1, v.end(), std::greater<double>());
    const double beyond = std::min(v[1] + 4.0 * dz - zr, cap);
    return beyond > 0 ? (long long)std::ceil(beyond / dz) : 0;
  };
  for (size_t t = 0; t < out.size(); ++t) {
    out[t].above = extra(up[t]);
    out[t].below = extra(down[t]);
  }
  return out;
}

}  // namespace

// With coarse false the prior may first be replaced by coarse_prior, which calls back with coarse
// true; that flag ends the recursion after one nested run. The settings and sizes are checked
// along the way, before the tiles start.
DenseResult dense_dsm(const DenseInput& in, const Dsm& dsm0_in, DenseHost& host, const Settings& s,
                      const Progress& progress, bool coarse) {
  Dsm dsm0 = dsm0_in;
  // Copying a cv::Mat shares its pixels, so the grids are cloned before the fill changes them; the
  // caller's surface stays as it was.
  dsm0.Z = dsm0_in.Z.clone();
  dsm0.support = dsm0_in.support.clone();
  fill_nonfinite(dsm0.Z, dsm0.support);
  const size_t npts = in.X.size() / 3;
  std::vector<double> zs;
  for (size_t p = 0; p < npts; ++p)
    if (std::isfinite(in.X[3 * p + 2])) zs.push_back(in.X[3 * p + 2]);
  const int size = prior_window(dsm0.res);
  if (!coarse) {
    // "1" and "True" force the coarse pass; "0", "False" and an empty string switch it off. Any
    // other text decides by measurement: the share of points farther than DENSE_ZR from the
    // smoothed prior, which the fine range could not reach.
    const std::string& m = s.DSM_C2F;
    bool use = false;
    if (m == "1" || m == "True") {
      use = true;
    } else if (!(m == "0" || m == "False" || m.empty())) {
      const cv::Mat sm = median_reflect(dsm0.Z, size);
      long long out = 0, cnt = 0;
      for (size_t p = 0; p < npts; ++p) {
        const double x = in.X[3 * p], y = in.X[3 * p + 1], z = in.X[3 * p + 2];
        if (!std::isfinite(x) || !std::isfinite(y)) continue;
        ++cnt;
        const double fc = (x - dsm0.x0) / dsm0.res, fr = (dsm0.y1 - y) / dsm0.res;
        // The limits of 1e18 keep the conversion to an integer defined for far-off points. Points
        // beside the grid are then compared with the nearest edge cell.
        const long long c =
            std::clamp((long long)std::max(std::min(fc, 1e18), -1e18), 0LL, (long long)sm.cols - 1);
        const long long r =
            std::clamp((long long)std::max(std::min(fr, 1e18), -1e18), 0LL, (long long)sm.rows - 1);
        if (std::fabs(z - (double)sm.at<float>((int)r, (int)c)) > s.DENSE_ZR) ++out;
      }
      // Without usable points the share is not a number, and its comparison with the threshold is
      // false, so the coarse pass is not taken.
      const double out_frac = cnt ? (double)out / (double)cnt : std::nan("");
      use = out_frac > s.C2F_AUTO;
      host.record_c2f(out_frac, use);
    }
    if (use) {
      host.gray(dsm0.res / 2.0);
      dsm0 = coarse_prior(in, dsm0, host, s, progress);
    }
  }
  if (zs.empty()) throw ValueError("the record has no 3D point with a finite height");

  SweepRun run;
  run.cams = &in.cams;
  run.s = &s;
  run.x0 = dsm0.x0;
  run.y1 = dsm0.y1;
  run.res = dsm0.res;
  run.rows = dsm0.Z.rows;
  run.cols = dsm0.Z.cols;
  run.prior = median_reflect(dsm0.Z, size);
  if (s.DENSE_TILE < 1) throw ValueError("DENSE_TILE must be at least 1");
  if (s.DENSE_HALO < 0) throw ValueError("DENSE_HALO must not be negative");
  double level_start = 0, level_delta = 0;
  long long level_count = 0;
  {
    // The small addition makes the upper end part of the range: DENSE_ZR = 10 and DENSE_DZ = 0.5
    // give ceil(40.000002) = 41 levels from -10 to 10. Start and delta are kept so that widened
    // tiles extend the same series.
    const double start = -s.DENSE_ZR, stop = s.DENSE_ZR + 1e-6, step = s.DENSE_DZ;
    if (step == 0) throw ZeroDivisionError("division by zero");
    const double len = std::ceil((stop - start) / step);
    const double delta = (start + step) - start;
    for (long long i = 0; i < (long long)std::max(0.0, len); ++i)
      run.levels.push_back(start + (double)i * delta);
    level_start = start;
    level_delta = delta;
    level_count = (long long)run.levels.size();
  }
  // The height choice needs at least one level.
  if (run.levels.empty()) throw ValueError("attempt to get argmin of an empty sequence");
  run.gray = host.gray(dsm0.res / 2.0);
  // Grey images and sizes are indexed by camera number throughout the sweep, so both lists must be
  // at least as long as the camera list.
  if (run.gray.size() < in.cams.size()) throw KeyError("the grey set lacks cameras");
  const double zmin = percentile(zs, 1.0);
  run.wh = host.image_sizes();
  if (run.wh.size() < in.cams.size()) throw IndexError("index out of range of the image sizes");
  std::vector<double> radius(in.cams.size());
  // Half the image diagonal scaled by height over focal length is the reach on the ground of a
  // camera looking straight down, plus five percent. A camera 100 above zmin with f = 5000 and a
  // diagonal of 10000 pixels gets 105.
  for (size_t i = 0; i < in.cams.size(); ++i)
    radius[i] = (in.cams[i].C.z() - zmin) / in.cams[i].f * 0.5 *
                std::hypot(run.wh[i][0], run.wh[i][1]) * 1.05;
  // Percentiles instead of extremes keep a few stray points from stretching the height range given
  // to view_boxes.
  const double zlo = percentile(zs, 0.5) - 20.0, zhi = percentile(zs, 99.5) + 60.0;
  run.vbox = view_boxes(
      in.cams, radius, [&] { return run.wh; }, zs, zlo, zhi, host.footprint());
  // Tiles that return early depend on these values: the prior height with confidence 0.
  run.Z = run.prior.clone();
  run.conf = cv::Mat::zeros(run.prior.size(), CV_8U);
  // Needs the prior and grid geometry of run, and must use the same tile size as the tile list,
  // since the lookup below divides by it.
  const std::vector<Widen> widen = widen_tiles(run, in.X, s.DENSE_TILE, s.DENSE_ZR, s.DENSE_DZ);
  const long long ntc = (run.cols + s.DENSE_TILE - 1) / s.DENSE_TILE;

  // Tiles in raster order: each writes its own cells, so the order changes nothing.
  const std::vector<TileKey> tiles = TileGrid{run.cols, run.rows, s.DENSE_TILE, 0}.raster_order();
  {
    std::vector<NamedEngine> engines;
    if (s.USE_GPU) engines = open_engines(host.gpu(run.levels), progress);
    run_tiles(
        tiles, engines, s.WORKERS,
        [&](long long r0, long long c0, TileEngine* e) {
          const Widen& wd = widen[(size_t)((r0 / s.DENSE_TILE) * ntc + c0 / s.DENSE_TILE)];
          if (!wd.below && !wd.above) return do_tile(run, r0, c0, e);
          // The copy shares the height and confidence grids; an engine holds the
          // regular levels only, so the processor takes the tile.
          SweepRun wide = run;
          wide.levels.clear();
          // Negative indices continue the series downwards: with start -10, delta 0.5 and two
          // levels below, the tile begins at -11 and still contains the regular levels.
          for (long long i = -wd.below; i < level_count + wd.above; ++i)
            wide.levels.push_back(level_start + (double)i * level_delta);
          do_tile(wide, r0, c0, nullptr);
        },
        progress);
  }

  // Unconfident cells are filled before any smoothing, so that the filters do not spread their
  // leftover prior heights into measured ones. The median then removes single outliers.
  cv::Mat Zf = fill_unconfident(run.Z, run.conf, run.res, s.DSM_FILL, s.FILL_MAX_M);
  cv::Mat med, Zs;
  cv::medianBlur(Zf, med, 5);
  if (s.EDGE_FILTER) {
    const long long k = round_half_even_int(s.BIL_SPACE_M / run.res);
    // The diameter is odd and at least 3, the radius being BIL_SPACE_M in cells but never below
    // one.
    const int d = (int)(2 * std::max(1LL, k) + 1);
    cv::bilateralFilter(med, Zs, d, s.BIL_SIGMA_Z, std::max(1.0, s.BIL_SPACE_M / run.res));
  } else {
    // The sigma is half a ground unit in cells, 1 at res = 0.5; with an empty kernel size OpenCV
    // derives the kernel from it.
    const double sg = 0.5 / run.res;
    cv::GaussianBlur(med, Zs, cv::Size(0, 0), sg, sg);
  }
  cv::Mat dil;
  // The 5 by 5 kernel extends confidence by two cells. A cell is supported if the input surface
  // supported it or a confident cell is that near, and enclosed gaps are closed afterwards.
  cv::dilate(run.conf, dil, cv::Mat::ones(5, 5, CV_8U));
  cv::Mat support(run.conf.size(), CV_8U);
  for (int r = 0; r < support.rows; ++r)
    for (int c = 0; c < support.cols; ++c)
      support.at<uint8_t>(r, c) =
          (dsm0.support.at<uint8_t>(r, c) > 0 || dil.at<uint8_t>(r, c)) ? 1 : 0;
  fill_holes(support);
  const double nc = (double)run.conf.total();
  report(progress, "  DSM day: " + py_format(100.0 * cv::countNonZero(run.conf) / nc, ".0f") +
                       "% o tin cay, " + py_format(100.0 * cv::countNonZero(support) / nc, ".0f") +
                       "% o co the nan");
  DenseResult out;
  out.dsm.x0 = run.x0;
  out.dsm.y1 = run.y1;
  out.dsm.res = run.res;
  out.dsm.Z = Zs;
  out.dsm.support = support;
  out.conf = run.conf;
  return out;
}

// Runs the sweep on a reduced grid with a range and step of its own and returns the result on the
// original grid, with the original support, as the prior for the fine sweep. The input surface is
// only read.
Dsm coarse_prior(const DenseInput& in, const Dsm& dsm_in, DenseHost& host, const Settings& s,
                 const Progress& progress) {
  // The grid is averaged down as the sweep holds its heights, in float32.
  Dsm dsm0 = dsm_in;
  if (dsm0.Z.type() != CV_32F) dsm0.Z.convertTo(dsm0.Z, CV_32F);
  const int H = dsm0.Z.rows, W = dsm0.Z.cols;
  // At least a factor of two: C2F_RES = 2 on a grid of 0.5 gives 4. The division drops the
  // remainder, so the cell size is taken from the real width: 1003 columns become 250 of 0.5 *
  // 1003 / 250 = 2.006.
  const long long f = std::max(2LL, round_half_even_int(s.C2F_RES / dsm0.res));
  const int Wc = (int)std::max(1LL, (long long)W / f), Hc = (int)std::max(1LL, (long long)H / f);
  cv::Mat Zc, supc;
  cv::resize(dsm0.Z, Zc, cv::Size(Wc, Hc), 0, 0, cv::INTER_AREA);
  Zc.convertTo(Zc, CV_32F);
  // Nearest sampling copies support values; averaging them would produce values between supported
  // and not.
  cv::resize(dsm0.support, supc, cv::Size(Wc, Hc), 0, 0, cv::INTER_NEAREST);
  Dsm c;
  c.x0 = dsm0.x0;
  c.y1 = dsm0.y1;
  c.Z = Zc;
  c.res = dsm0.res * ((double)W / (double)Wc);
  c.support = supc;
  // The coarse range and step go to the nested run only; the module is never written.
  Settings sc = s;
  sc.DENSE_ZR = s.C2F_ZR;
  sc.DENSE_DZ = s.C2F_DZ;
  // The empty callback keeps the nested run's progress silent; its outcome is summed up in the
  // report below.
  DenseResult r = dense_dsm(
      in, c, host, sc, [](const std::string&) {}, true);
  cv::Mat Zup;
  cv::resize(r.dsm.Z, Zup, cv::Size(W, H), 0, 0, cv::INTER_LINEAR);
  Zup.convertTo(Zup, CV_32F);
  // The comparison with the input surface serves the report only and uses supported cells. With
  // none of them both figures stay not a number.
  std::vector<double> d;
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x)
      if (dsm0.support.at<uint8_t>(y, x) > 0)
        d.push_back(std::fabs((double)Zup.at<float>(y, x) - (double)dsm0.Z.at<float>(y, x)));
  double p90 = std::nan(""), share = std::nan("");
  if (!d.empty()) {
    p90 = percentile(d, 90.0);
    size_t over = 0;
    for (double v : d) over += v > s.DENSE_ZR;
    share = (double)over / (double)d.size();
  }
  const double confm = (double)cv::countNonZero(r.conf) / (double)r.conf.total();
  report(progress, "  Quet tho " + py_format(s.C2F_RES, "g") + " m (+/-" +
                       py_format(s.C2F_ZR, "g") + " m): " + py_format(100.0 * confm, ".0f") +
                       "% o tin cay; moc doi so voi DSM thua: |dz| p90 " + py_format(p90, ".1f") +
                       " m, > " + py_format(s.DENSE_ZR, "g") +
                       " m: " + py_format(100.0 * share, ".1f") + "%");
  Dsm out;
  out.x0 = dsm0.x0;
  out.y1 = dsm0.y1;
  out.Z = Zup;
  out.res = dsm0.res;
  out.support = dsm0.support;
  return out;
}

}  // namespace velmora::lumarch
