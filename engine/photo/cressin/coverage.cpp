/*
 * Reduces the per-pixel image counts of finished tiles to totals per square block, from which the
 * share of pixels seen by at least one, two or three images follows without keeping the full
 * raster. The block size is fixed first from the raster's size and resolution, and Coverage
 * allocates zeroed totals of that shape. add_tile then folds tiles in by addition, so their order
 * is free but a tile added twice counts twice. fracs divides without changing the totals, so it
 * can be read at any stage.
 */
#include "photo/cressin/coverage.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include "base/errors.hpp"

namespace velmora::cressin {

void Settings::Check() const {
  // The negated comparison also rejects NaN, which `BLOCK_M <= 0` would let through.
  if (!(BLOCK_M > 0) || !std::isfinite(BLOCK_M)) throw ValueError("BLOCK_M must be positive");
  if (MAX_GRID < 1) throw ValueError("MAX_GRID must be at least 1");
  if (!(SCALE > 0) || !std::isfinite(SCALE)) throw ValueError("SCALE must be positive");
}

BlockGrid BlockGrid::make(long long W, long long H, double res, double origin_x, double origin_y,
                          const Settings& s) {
  if (res == 0.0) throw ZeroDivisionError("float division by zero");
  BlockGrid g;
  g.W = W;
  g.H = H;
  g.res = res;
  g.ox = origin_x;
  g.oy = origin_y;
  // The block side is the larger of the wanted size and the size that keeps the longer side within
  // MAX_GRID blocks. With BLOCK_M 0.5, res 0.03, W 30000 and MAX_GRID 4000, a is 17 and b is 8, so
  // k is 17. The floor of 1 covers pixels much larger than a block.
  long long a = round_half_even(s.BLOCK_M / res);
  long long b = (long long)std::ceil(double(std::max(W, H)) / double(s.MAX_GRID));
  g.k = std::max({1LL, a, b});
  auto ceil_div = [](long long x, long long k) { return x >= 0 ? (x + k - 1) / k : -((-x) / k); };
  g.gw = ceil_div(W, g.k);
  g.gh = ceil_div(H, g.k);
  return g;
}

Coverage::Coverage(long long W, long long H, double res, double origin_x, double origin_y,
                   const Settings& s)
    : grid(BlockGrid::make(W, H, res, origin_x, origin_y, s)) {
  int gh = int(std::max(0LL, grid.gh)), gw = int(std::max(0LL, grid.gw));
  for (auto& m : totals.sum) m = cv::Mat::zeros(gh, gw, CV_32F);
  totals.n = cv::Mat::zeros(gh, gw, CV_32F);
}

namespace {

void check_grid(const cv::Mat& m, const BlockGrid& g, const char* what) {
  if (m.type() != CV_32F || m.rows != g.gh || m.cols != g.gw)
    throw ValueError(std::string(what) + " must be a float32 array of the grid's shape (" +
                     std::to_string(g.gh) + ", " + std::to_string(g.gw) + ")");
}

}  // namespace

void add_tile(const BlockGrid& g, Totals& t, long long y0, long long x0, const cv::Mat& cnt) {
  if (cnt.dims != 2 || cnt.channels() != 1) throw IndexError("tile must be a 2-D array");
  const long long h = cnt.rows, w = cnt.cols;
  if (h < 1 || w < 1) throw IndexError("empty tile");
  // The limit is the grid rounded up to whole blocks, not W and H: with W 100 and k 8 the 13
  // blocks accept columns up to 104.
  if (y0 < 0 || x0 < 0 || y0 + h > g.gh * g.k || x0 + w > g.gw * g.k)
    throw IndexError("tile reaches past the block grid");
  for (const auto& s : t.sum) check_grid(s, g, "sum");
  check_grid(t.n, g, "n");

  const long long k = g.k;
  const long long br0 = y0 / k, bc0 = x0 / k;
  // Blocks touched, counted through the tile's last pixel: y0 1000, h 100 and k 16 span block rows
  // 62 to 68, so nbr is 7.
  const int nbr = int((y0 + h - 1) / k - br0 + 1), nbc = int((x0 + w - 1) / k - bc0 + 1);
  std::vector<int> colblk(w);
  for (long long u = 0; u < w; ++u) colblk[u] = int((x0 + u) / k - bc0);

  // Per touched block: pixels with count >= 3, >= 2, >= 1, and all pixels.
  std::vector<long long> acc(size_t(nbr) * nbc * 4, 0);
  cv::Mat c;
  if (cnt.depth() == CV_8U)
    c = cnt;
  else
    cnt.convertTo(c, CV_64F);
  for (long long r = 0; r < h; ++r) {
    long long* rowacc = acc.data() + size_t((y0 + r) / k - br0) * nbc * 4;
    if (c.depth() == CV_8U) {
      const uchar* p = c.ptr<uchar>(int(r));
      for (long long u = 0; u < w; ++u) {
        long long* a = rowacc + size_t(colblk[u]) * 4;
        const uchar v = p[u];
        // The counters are cumulative: a pixel with count 2 adds to a[1], a[2] and a[3], but not
        // to a[0].
        a[0] += v >= 3;
        a[1] += v >= 2;
        a[2] += v >= 1;
        a[3] += 1;
      }
    } else {
      const double* p = c.ptr<double>(int(r));
      for (long long u = 0; u < w; ++u) {
        long long* a = rowacc + size_t(colblk[u]) * 4;
        const double v = p[u];
        a[0] += v >= 3;
        a[1] += v >= 2;
        a[2] += v >= 1;
        a[3] += 1;
      }
    }
  }
  for (int i = 0; i < nbr; ++i)
    for (int j = 0; j < nbc; ++j) {
      const long long* a = acc.data() + (size_t(i) * nbc + j) * 4;
      const int R = int(br0 + i), C = int(bc0 + j);
      // Neighbouring tiles can share a block, so this adds rather than assigns. Counting in
      // integers first leaves one float32 addition per tile and block.
      for (int q = 0; q < 3; ++q) t.sum[q].at<float>(R, C) += float(a[q]);
      t.n.at<float>(R, C) += float(a[3]);
    }
}

Shares fracs(const Totals& t) {
  // A block that has received no pixels divides 0 by 1 and gets share 0.
  cv::Mat d = cv::max(t.n, 1.0f);
  Shares out;
  for (size_t q = 0; q < THRESHOLDS.size(); ++q) {
    cv::Mat s;
    cv::divide(t.sum[q], d, s, 1.0, CV_32F);
    out[THRESHOLDS[q]] = s;
  }
  return out;
}

}  // namespace velmora::cressin
