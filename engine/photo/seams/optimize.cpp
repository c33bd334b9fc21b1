// Start labels (largest weight wins), forced labels, and the sweeps of expansion moves.
#include <algorithm>
#include <numeric>
#include <set>

#include "base/errors.hpp"
#include "photo/seams/seams.hpp"

namespace velmora::seams {

// Gives each cell the photograph with the largest weight, overrides that with the usable forced
// labels, then improves the seams by repeated expansion moves. optimize runs the stages in that
// order, because expand needs every cell of the expanding layer to carry a valid label already.
// The label grid is changed in place from move to move, so the order of the layers influences the
// result.
void Settings::Check() const {
  if (Q <= 0) throw ValueError("Q must be positive");
  // capacities are 32-bit, and an arc may hold its own and its sister's capacity
  if (INF <= 0 || INF > 1073741823) throw ValueError("INF must lie in 1 .. 1073741823");
  if (CONS_MIN_VIEWS < 1) throw ValueError("CONS_MIN_VIEWS must be at least 1");
}

void check_boxes(const std::vector<Layer>& layers, int H, int W) {
  // The sums are taken in 64 bits, so a large offset cannot overflow int and slip past the
  // comparison.
  for (const Layer& L : layers)
    if (L.r0 < 0 || L.c0 < 0 || (long long)L.r0 + L.h > H || (long long)L.c0 + L.wd > W)
      throw ValueError("a layer's box reaches outside the grid");
}

void check_layer(const Layer& l) {
  auto fits = [&](const cv::Mat& a, int ch) {
    return a.dims == 2 && a.rows == l.h && a.cols == l.wd && a.channels() == ch;
  };
  if (!fits(l.w, 1) || !fits(l.rgb, 3) || (!l.pen.empty() && !fits(l.pen, 1)))
    throw ValueError("a layer's rgb, w and pen must cover its box (h, wd)");
}

cv::Mat initial_labels(const std::vector<Layer>& layers, int H, int W) {
  if (H < 0 || W < 0) throw ValueError("negative grid size");
  check_boxes(layers, H, W);
  cv::Mat lab(H, W, CV_32S, cv::Scalar(-1));
  cv::Mat best(H, W, CV_32F, cv::Scalar(0));
  for (size_t i = 0; i < layers.size(); ++i) {
    const Layer& L = layers[i];
    for (int y = 0; y < L.h; ++y)
      for (int x = 0; x < L.wd; ++x) {
        float w = L.w.at<float>(y, x);
        float& b = best.at<float>(y + L.r0, x + L.c0);
        // Strictly greater, with best starting at 0: a cell without positive weight stays -1, and
        // a tie keeps the lower index. Weights 0.6, 0.6 and 0.7 give label 0, then still 0, then
        // 2.
        if (w > b) {
          b = w;
          lab.at<int32_t>(y + L.r0, x + L.c0) = (int32_t)i;
        }
      }
  }
  return lab;
}

// Works on a clone, so the caller's grid is kept. A forced label survives only where its layer has
// positive weight; elsewhere build_move could meet a label whose box does not cover the cell.
cv::Mat apply_fixed(const cv::Mat& fixed, const std::vector<Layer>& layers) {
  cv::Mat fx = fixed.clone();
  for (int y = 0; y < fx.rows; ++y)
    for (int x = 0; x < fx.cols; ++x) {
      int32_t& l = fx.at<int32_t>(y, x);
      if (l < 0) continue;
      bool ok = false;
      if ((size_t)l < layers.size()) {
        const Layer& L = layers[l];
        int yy = y - L.r0, xx = x - L.c0;
        ok = yy >= 0 && yy < L.h && xx >= 0 && xx < L.wd && L.w.at<float>(yy, xx) > 0.0f;
      }
      if (!ok) l = -1;
    }
  return fx;
}

cv::Mat optimize(const std::vector<Layer>& layers, int H, int W, double lam, long long sweeps,
                 const OptimizeHooks& hooks, const HCost& hcost, const cv::Mat& fixed,
                 const Settings& s) {
  cv::Mat lab = initial_labels(layers, H, W);
  if ((!hcost.empty() && (hcost.rows != H || hcost.cols != W)) ||
      (!fixed.empty() && (fixed.rows != H || fixed.cols != W)))
    throw ValueError("hcost and fixed must have H rows and W columns");
  cv::Mat fx;
  if (!fixed.empty()) {
    fx = apply_fixed(fixed, layers);
    for (int y = 0; y < H; ++y)
      for (int x = 0; x < W; ++x)
        if (fx.at<int32_t>(y, x) >= 0) lab.at<int32_t>(y, x) = fx.at<int32_t>(y, x);
  }
  // Counted once, since moves only exchange labels among labelled cells. The minimum of 1 keeps
  // the stopping threshold above zero on an empty grid.
  long long total = std::max<long long>(cv::countNonZero(lab >= 0), 1);

  const size_t n = layers.size();
  std::vector<long long> cells(n);
  for (size_t i = 0; i < n; ++i)
    cells[i] = layers[i].w.empty() ? 0 : cv::countNonZero(layers[i].w > 0);
  std::vector<size_t> order(n);
  std::iota(order.begin(), order.end(), 0);
  // Layers with the most usable cells expand first; the stable sort keeps equal ones in input
  // order, so runs are repeatable.
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return cells[a] > cells[b]; });

  for (long long sw = 0; sw < sweeps; ++sw) {
    long long changed = 0;
    for (size_t k = 0; k < n; ++k) {
      if (hooks.cancel && hooks.cancel()) throw RuntimeError("cancelled");
      changed += expand(layers, lab, (int)order[k], lam, hcost, fx, s);
      // With 7 layers this reports at k = 0, 5 and 6; in the first of 2 sweeps, k = 5 gives (0 +
      // 6/7) / 2, about 0.43.
      if (hooks.progress && (k % 5 == 0 || k == n - 1))
        hooks.progress(((double)sw + (double)(k + 1) / (double)n) / (double)sweeps);
    }
    // With 1,000,000 labelled cells, a sweep that changes fewer than 2000 is the last.
    if ((double)changed < 0.002 * (double)total) break;
  }
  return lab;
}

}  // namespace velmora::seams
