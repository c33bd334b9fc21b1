// Consensus penalty: per block of the grid, the per-channel median colour of the
// photographs that see a cell; each photograph is penalised by its deviation from it.
#include <algorithm>
#include <cmath>
#include <limits>

#include <opencv2/imgproc.hpp>

#include "base/errors.hpp"
#include "photo/seams/seams.hpp"

namespace velmora::seams {
namespace {

// Median of the values (sorted in place); an even count gives the float32 mean of the
// middle two.
float median(std::vector<float>& v) {
  // The vector must not be empty, or the even branch would index before its start; the caller
  // checks this.
  size_t n = v.size();
  std::sort(v.begin(), v.end());
  if (n % 2) return v[n / 2];
  return (v[n / 2 - 1] + v[n / 2]) / 2.0f;
}

}  // namespace

// Works block by block to bound memory: colours are gathered into one stack, medians taken per
// cell, then deviations written back to each layer. A positive block size does not alter the
// penalties, but it can alter share, because skipped blocks add nothing to either count.
ConsensusResult consensus_penalty(const std::vector<Layer>& layers, int H, int W, double scale,
                                  long long min_views, long long block, const cv::Mat& ground,
                                  const Settings& s) {
  ConsensusResult res;
  const size_t n_layers = layers.size();
  res.pen.resize(n_layers);
  // A layer of at most one cell keeps an empty matrix, which the later loops take as the sign to
  // skip it.
  for (size_t i = 0; i < n_layers; ++i)
    if ((long long)layers[i].h * layers[i].wd > 1)
      res.pen[i] = cv::Mat::zeros(layers[i].h, layers[i].wd, CV_32F);
  if (block == 0) throw ValueError("block must not be zero");
  if (block < 0) H = 0;  // an empty range of blocks, as a negative step gives
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float dead = (float)s.CONS_DEAD, scf = (float)scale;
  long long covered = 0, total = 0;

  for (long long y0 = 0; y0 < H; y0 += block) {
    const long long y1 = std::min<long long>(y0 + block, H);
    for (long long x0 = 0; x0 < W; x0 += block) {
      const long long x1 = std::min<long long>(x0 + block, W);
      std::vector<size_t> ids;
      for (size_t i = 0; i < n_layers; ++i) {
        if (res.pen[i].empty()) continue;  // box (0, 0, 0, 0) overlaps nothing
        const Layer& L = layers[i];
        // Both ranges are half-open, so a layer ending at row 20 does not overlap a block starting
        // there.
        if (L.r0 < y1 && L.r0 + L.h > y0 && L.c0 < x1 && L.c0 + L.wd > x0) ids.push_back(i);
      }
      const long long n = (long long)ids.size();
      // No cell here could reach min_views, so the penalties stay at their initial zero.
      if (n < min_views) continue;
      const long long bh = y1 - y0, bw = x1 - x0, bcells = bh * bw;
      // Photograph k, cell c, channel ch sits at (k * bcells + c) * 3 + ch. NaN marks a cell the
      // photograph does not see. Ten photographs on a 256 by 256 block take 1,966,080 floats, so
      // memory grows with the square of the block size.
      std::vector<float> st((size_t)(n * bcells * 3), nan);
      struct Ov {
        // Rows a0 to a1 and columns b0 to b1 of the overlap, ends excluded, in grid coordinates;
        // subtract r0 and c0 to index the layer.
        long long a0, a1, b0, b1;
      };
      std::vector<Ov> ov(n);
      for (long long k = 0; k < n; ++k) {
        const Layer& L = layers[ids[k]];
        Ov o{std::max<long long>(y0, L.r0), std::min<long long>(y1, L.r0 + L.h),
             std::max<long long>(x0, L.c0), std::min<long long>(x1, L.c0 + L.wd)};
        ov[k] = o;
        if (o.a1 <= o.a0 || o.b1 <= o.b0) continue;
        for (long long y = o.a0; y < o.a1; ++y)
          for (long long x = o.b0; x < o.b1; ++x) {
            // Zero and NaN weights both fail this test and leave the NaN in place.
            if (!(L.w.at<float>((int)(y - L.r0), (int)(x - L.c0)) > 0.0f)) continue;
            const float* c = L.rgb.ptr<float>((int)(y - L.r0)) + 3 * (x - L.c0);
            float* d = &st[(size_t)((k * bcells + (y - y0) * bw + (x - x0)) * 3)];
            d[0] = c[0], d[1] = c[1], d[2] = c[2];
          }
      }
      std::vector<int> cnt((size_t)bcells, 0);
      long long n_many = 0, n_any = 0;
      for (long long c = 0; c < bcells; ++c) {
        // The first channel alone decides whether a photograph counts, as the three are written
        // together.
        for (long long k = 0; k < n; ++k)
          if (std::isfinite(st[(size_t)((k * bcells + c) * 3)])) ++cnt[c];
        if (cnt[c] >= min_views) ++n_many;
        if (cnt[c] > 0) ++n_any;
      }
      if (n_many == 0) continue;
      covered += n_many;
      total += n_any;
      std::vector<float> med((size_t)(bcells * 3), nan), vals;
      for (long long c = 0; c < bcells; ++c)
        for (int ch = 0; ch < 3; ++ch) {
          vals.clear();
          for (long long k = 0; k < n; ++k) {
            float v = st[(size_t)((k * bcells + c) * 3 + ch)];
            if (std::isfinite(v)) vals.push_back(v);
          }
          if (!vals.empty()) med[(size_t)(c * 3 + ch)] = median(vals);
        }
      for (long long k = 0; k < n; ++k) {
        const Layer& L = layers[ids[k]];
        const Ov& o = ov[k];
        if (o.a1 <= o.a0 || o.b1 <= o.b0) continue;
        cv::Mat& pen = res.pen[ids[k]];
        for (long long y = o.a0; y < o.a1; ++y)
          for (long long x = o.b0; x < o.b1; ++x) {
            long long c = (y - y0) * bw + (x - x0);
            const float* v = &st[(size_t)((k * bcells + c) * 3)];
            const float* m = &med[(size_t)(c * 3)];
            float dv = std::fabs(v[0] - m[0]) + std::fabs(v[1] - m[1]);
            // The mean absolute difference over three channels. It is NaN where the photograph
            // does not see the cell, which the isfinite test below turns into zero penalty.
            dv = (dv + std::fabs(v[2] - m[2])) / 3.0f;
            bool okp = cnt[c] >= min_views && std::isfinite(dv);
            // The ground mask is indexed by grid position, the penalty by layer position; cells
            // where the mask is zero are never penalised.
            if (okp && !ground.empty()) okp = ground.at<uint8_t>((int)y, (int)x) != 0;
            // With a dead zone of 0.02 and a scale of 0.1, a deviation of 0.07 gives 0.5, and
            // anything from 0.12 up gives 1.
            float p = okp ? std::clamp((dv - dead) / scf, 0.0f, 1.0f) : 0.0f;
            pen.at<float>((int)(y - L.r0), (int)(x - L.c0)) = p;
          }
      }
    }
  }
  // A 3 x 3 grey opening clears isolated cells and thin strips of penalty.
  const cv::Mat kernel = cv::getStructuringElement(cv::MORPH_RECT, cv::Size(3, 3));
  // This waits until every block is written, since an opening per block would cut penalty areas at
  // the block borders.
  for (cv::Mat& pen : res.pen) {
    if (pen.empty() || cv::countNonZero(pen) == 0) continue;
    cv::Mat out;
    cv::morphologyEx(pen, out, cv::MORPH_OPEN, kernel);
    pen = out;
  }
  // The lower bound of 1 makes share 0 when no block was counted.
  res.share = (double)covered / (double)std::max<long long>(total, 1);
  return res;
}

// Fills absent options from the settings and checks that a given mask matches the grid, which the
// other overload relies on when indexing it. value_or yields plain values, so the call below picks
// that overload and does not recurse.
ConsensusResult consensus_penalty(const std::vector<Layer>& layers, int H, int W,
                                  std::optional<double> scale, std::optional<long long> min_views,
                                  long long block, const cv::Mat& ground, const Settings& s) {
  if (!ground.empty() && (ground.rows != H || ground.cols != W || ground.channels() != 1))
    throw ValueError(kGroundMismatch);
  return consensus_penalty(layers, H, W, scale.value_or(s.CONS_SCALE),
                           min_views.value_or(s.CONS_MIN_VIEWS), block, ground, s);
}

}  // namespace velmora::seams
