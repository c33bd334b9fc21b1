// Flat water: the level planes of a water grid forced into the depth maps (empty pixels
// and reflections below the plane take the plane's depth) and into a DSM.
#include <algorithm>
#include <cmath>
#include <limits>
#include <set>

#include "base/errors.hpp"
#include "dense/sorvil/filters.hpp"

namespace velmora::sorvil {

// Row 0 lies at the top edge y1 and rows run towards smaller Y. With x0 = 0, y1 = 10 and res = 2,
// the point (5, 5) falls in column 2, row 2. Points outside the grid keep NaN, which callers read
// as no water.
void level_at(const WaterGrid& g, const double* X, const double* Y, float* out, size_t n) {
  const long long H = g.L.rows, W = g.L.cols;
  for (size_t i = 0; i < n; ++i) {
    out[i] = std::numeric_limits<float>::quiet_NaN();
    const double fc = std::floor((X[i] - g.x0) / g.res), fr = std::floor((g.y1 - Y[i]) / g.res);
    // Outside the grid (and non-finite positions) before any integer conversion.
    if (!(fc >= 0 && fc < (double)W && fr >= 0 && fr < (double)H)) continue;
    out[i] = g.L.at<float>((int)fr, (int)fc);
  }
}

std::vector<float> water_levels(const cv::Mat& L) {
  // The set drops repeated levels and sorts the rest upwards; levels count as equal only when
  // their floats are identical.
  std::set<float> s;
  for (int r = 0; r < L.rows; ++r) {
    const float* p = L.ptr<float>(r);
    for (int c = 0; c < L.cols; ++c)
      if (std::isfinite(p[c])) s.insert(p[c]);
  }
  return {s.begin(), s.end()};
}

// For each level, the pixel rays are cut with that horizontal plane and the grid is read at the
// hits; a pixel is water when the grid holds the same level there. Depths are then replaced where
// the pixel was empty or lay too far below the plane. Without any water pixel the result comes
// back unchanged and without maps.
WaterResult water_surface(const cv::Mat& d, const cv::Mat& cost, const View& v,
                          const WaterGrid& g, const std::vector<float>& levels,
                          const std::function<cv::Mat()>& mask_of, double under_m) {
  WaterResult res;
  const int h = d.rows, w = d.cols;
  const size_t n = (size_t)h * w;
  std::vector<double> wx(n), wy(n), wz(n), tw(n, 0.0);
  for (int i = 0; i < h; ++i)
    for (int j = 0; j < w; ++j) {
      // The ray has a camera-frame z of 1, so the factor t found below is itself a depth and
      // compares directly with d.
      const double dx = (j + 0.5 - v.cx()) / v.fx(), dy = (i + 0.5 - v.cy()) / v.fy();
      const size_t k = (size_t)i * w + j;
      wx[k] = v.Rcw()(0, 0) * dx + v.Rcw()(0, 1) * dy + v.Rcw()(0, 2);
      wy[k] = v.Rcw()(1, 0) * dx + v.Rcw()(1, 1) * dy + v.Rcw()(1, 2);
      wz[k] = v.Rcw()(2, 0) * dx + v.Rcw()(2, 1) * dy + v.Rcw()(2, 2);
    }
  std::vector<size_t> ok;
  std::vector<double> X, Y, T;
  std::vector<float> lv_at;
  for (float lv : levels) {
    ok.clear();
    T.clear();
    for (size_t k = 0; k < n; ++k) {
      const double t = ((double)lv - v.C().z()) / wz[k];
      // A level ray divides by zero and fails isfinite, a plane behind the camera gives a negative
      // t, and tw[k] == 0 leaves pixels settled by an earlier level alone.
      if (std::isfinite(t) && t > 0 && tw[k] == 0) {
        ok.push_back(k);
        T.push_back(t);
      }
    }
    if (ok.empty()) continue;
    X.resize(ok.size());
    Y.resize(ok.size());
    lv_at.resize(ok.size());
    for (size_t q = 0; q < ok.size(); ++q) {
      X[q] = v.C().x() + T[q] * wx[ok[q]];
      Y[q] = v.C().y() + T[q] * wy[ok[q]];
    }
    level_at(g, X.data(), Y.data(), lv_at.data(), ok.size());
    for (size_t q = 0; q < ok.size(); ++q)
      if (std::abs(lv_at[q] - lv) < 0.001f) tw[ok[q]] = T[q];  // single precision, as the grid
  }
  if (std::none_of(tw.begin(), tw.end(), [](double t) { return t > 0; })) return res;
  // Asked for only once water is certain, so views without any skip the work of making the mask.
  const cv::Mat mask = mask_of();
  res.changed = true;
  res.depth = cv::Mat(h, w, CV_32F);
  res.cost = cv::Mat(h, w, CV_32F);
  res.mask = cv::Mat(h, w, CV_8U);
  // Whole maps are indexed from row 0 below, so d, cost and mask must be continuous and share one
  // size.
  const float* dp = d.ptr<float>(0);
  const float* cp = cost.ptr<float>(0);
  const std::uint8_t* mp = mask.ptr<std::uint8_t>(0);
  for (size_t k = 0; k < n; ++k) {
    const bool sea = tw[k] > 0;
    const bool valid = mp[k] && dp[k] > 0;
    // Multiplying by -wz turns a depth difference along the ray into a height below the plane.
    // Looking straight down, with the plane at 100 and under_m 0.5, a depth of 101 is replaced and
    // 100.3 is kept.
    const bool under = valid && sea && ((double)dp[k] - tw[k]) * (-wz[k]) > under_m;
    const bool put = sea && (!valid || under);
    res.n += put;
    res.depth.ptr<float>(0)[k] = put ? (float)tw[k] : dp[k];
    res.cost.ptr<float>(0)[k] = put ? 0.0f : cp[k];
    res.mask.ptr<std::uint8_t>(0)[k] = mp[k] || put ? 1 : 0;
  }
  return res;
}

void water_dsm(double x0, double y1, double res, const cv::Mat& Z, const cv::Mat& support,
               const WaterGrid& g, cv::Mat& Zout, cv::Mat& Sout) {
  if (support.rows != Z.rows || support.cols != Z.cols) throw ValueError("Z and support must share one shape");
  const int H = Z.rows, W = Z.cols;
  // Both outputs are replaced before the inputs are read, so they must not be the same objects as
  // Z and support.
  Zout = cv::Mat(H, W, CV_32F);
  Sout = cv::Mat(H, W, CV_8U);
  std::vector<double> X((size_t)W), Y((size_t)W);
  std::vector<float> lv((size_t)W);
  for (int i = 0; i < H; ++i) {
    for (int j = 0; j < W; ++j) {
      // Levels are sampled at cell centres: with x0 = 0 and res = 0.5, column 3 lies at 1.75.
      X[(size_t)j] = x0 + (j + 0.5) * res;
      Y[(size_t)j] = y1 - (i + 0.5) * res;
    }
    level_at(g, X.data(), Y.data(), lv.data(), (size_t)W);
    for (int j = 0; j < W; ++j) {
      // A wet cell takes the water level even where Z had a value, and counts as supported.
      const bool wet = std::isfinite(lv[(size_t)j]);
      Zout.at<float>(i, j) = wet ? lv[(size_t)j] : Z.at<float>(i, j);
      Sout.at<std::uint8_t>(i, j) = wet ? 1 : support.at<std::uint8_t>(i, j);
    }
  }
}

}  // namespace velmora::sorvil
