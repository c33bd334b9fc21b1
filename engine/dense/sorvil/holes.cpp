// Hole filling on the half grid: a normalised Gaussian convolution of the trusted depths,
// guided by the grey image through a bilateral grid and weighted towards far depths, tried
// with growing sigma; then back to full size over the newly filled samples only.
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>

#include "base/errors.hpp"
#include "base/stats.hpp"
#include "dense/sorvil/blur_rows.hpp"
#include "dense/sorvil/filters.hpp"

namespace velmora::sorvil {

bool any_on_half_grid(const cv::Mat& valid) {
  const int h2 = valid.rows / 2, w2 = valid.cols / 2;
  for (int i = 0; i < h2; ++i) {
    const std::uint8_t* vp = valid.ptr<std::uint8_t>(2 * i);
    for (int j = 0; j < w2; ++j)
      if (vp[2 * j]) return true;
  }
  return false;
}

bool holes_to_fill(const cv::Mat& depth, const cv::Mat& valid) {
  if (valid.rows != depth.rows || valid.cols != depth.cols)
    throw ValueError("mask and depth map must share one shape");
  return any_on_half_grid(valid);
}

HoleResult fill_holes(const cv::Mat& d, const cv::Mat& valid, const cv::Mat& guide,
                      const HoleParams& p) {
  if (valid.rows != d.rows || valid.cols != d.cols) throw ValueError("mask and depth map must share one shape");
  HoleResult res;
  const int h = d.rows, w = d.cols, h2 = h / 2, w2 = w / 2;
  cv::Mat dh(h2, w2, CV_32F), vh(h2, w2, CV_8U);
  for (int i = 0; i < h2; ++i)
    for (int j = 0; j < w2; ++j) {
      dh.at<float>(i, j) = d.at<float>(2 * i, 2 * j);
      vh.at<std::uint8_t>(i, j) = valid.at<std::uint8_t>(2 * i, 2 * j) ? 1 : 0;
    }
  if (cv::countNonZero(vh) == 0) return res;
  res.processed = true;
  cv::Mat gf;
  if (guide.empty() || guide.rows != h2 || guide.cols != w2)
    gf = cv::Mat(h2, w2, CV_32F, cv::Scalar(128.0f));
  else
    gf = guide;

  const size_t n2 = (size_t)h2 * w2;
  cv::Mat dz(h2, w2, CV_32F), wp(h2, w2, CV_32F), wv(h2, w2, CV_32F);
  std::vector<float> trusted;
  for (size_t k = 0; k < n2; ++k)
    if (vh.ptr<std::uint8_t>(0)[k]) trusted.push_back(dh.ptr<float>(0)[k]);
  const double d0 = (double)median(std::span<const float>(trusted));
  // A median trusted depth that is not positive would give infinite or undefined far
  // weights: every trusted sample then weighs the same.
  const bool flat = !(d0 > 0 && std::isfinite(d0));
  for (size_t k = 0; k < n2; ++k) {
    const bool t = vh.ptr<std::uint8_t>(0)[k];
    const float z = t ? dh.ptr<float>(0)[k] : 0.0f;
    dz.ptr<float>(0)[k] = z;
    wp.ptr<float>(0)[k] = !t ? 0.0f : flat ? 1.0f : std::pow(z / (float)d0, (float)p.far_power);
    wv.ptr<float>(0)[k] = t ? 1.0f : 0.0f;
  }

  const long long bins = p.bins;
  std::vector<double> cen((size_t)std::max(bins, 0LL));
  for (long long b = 0; b < bins; ++b)
    cen[(size_t)b] = bins == 1 ? 0.0 : 255.0 * (double)b / (double)(bins - 1);
  std::vector<std::int32_t> gi(n2);
  const float* gp = gf.ptr<float>(0);
  for (size_t k = 0; k < n2; ++k) {
    // Without levels no sample has one, and nothing is filled.
    if (bins < 1) {
      gi[k] = -1;
      continue;
    }
    const double x = std::nearbyint(gp[k] / 255.0f * (float)(bins - 1));
    gi[k] = (std::int32_t)std::clamp(x, 0.0, (double)(bins - 1));
  }
  // A grey level's range weights, made the first time the level has candidates.
  std::vector<cv::Mat> ks((size_t)std::max(bins, 0LL));
  const double two_s2 = 2.0 * p.sigma_r * p.sigma_r;
  auto level_weights = [&](long long b) -> const cv::Mat& {
    cv::Mat& kb = ks[(size_t)b];
    if (kb.empty()) {
      kb.create(h2, w2, CV_32F);
      auto weight = [&](float g) {
        const double e = (double)g - cen[(size_t)b];
        return (float)std::exp(-(e * e) / two_s2);
      };
      // A guide of whole grey values (the usual one) takes its weights from a table.
      float table[256];
      for (int g = 0; g < 256; ++g) table[g] = weight((float)g);
      for (size_t k = 0; k < n2; ++k) {
        const float g = gp[k];
        const bool whole = g >= 0.0f && g <= 255.0f && g == (float)(int)g;
        kb.ptr<float>(0)[k] = whole ? table[(int)g] : weight(g);
      }
    }
    return kb;
  };
  cv::Mat out = cv::Mat::zeros(h2, w2, CV_32F);
  std::vector<std::uint8_t> have(vh.ptr<std::uint8_t>(0), vh.ptr<std::uint8_t>(0) + n2);
  // Comparisons of single-precision grids with plain numbers are made in single precision.
  const float min_support = (float)p.min_support;
  // The blurs are read only on the rows that hold a sample they decide: the rest of their
  // rows are not computed.
  std::vector<std::uint8_t> need((size_t)h2);
  std::vector<std::vector<std::int32_t>> sel((size_t)std::max(bins, 0LL));  // a level's candidates
  for (double s : p.sigmas) {
    for (int i = 0; i < h2; ++i) {
      const std::uint8_t* hr = &have[(size_t)i * (size_t)w2];
      need[(size_t)i] = std::find(hr, hr + w2, 0) != hr + w2;
    }
    const cv::Mat sup = rows::gaussian_blur(wv, s, need);
    for (auto& l : sel) l.clear();
    bool any = false;
    for (size_t k = 0; k < n2; ++k) {
      if (have[k] || !(sup.ptr<float>(0)[k] > min_support)) continue;
      any = true;
      if (gi[k] >= 0) sel[(size_t)gi[k]].push_back((std::int32_t)k);
    }
    if (!any) continue;
    for (long long b = 0; b < bins; ++b) {
      const std::vector<std::int32_t>& cand = sel[(size_t)b];
      if (cand.empty()) continue;
      cv::Mat wk = wp.mul(level_weights(b));
      cv::Mat wkdz = wk.mul(dz);
      std::fill(need.begin(), need.end(), 0);
      for (std::int32_t k : cand) need[(size_t)k / (size_t)w2] = 1;
      const cv::Mat den = rows::gaussian_blur(wk, s, need), num = rows::gaussian_blur(wkdz, s, need);
      for (std::int32_t k : cand) {
        if (!(den.ptr<float>(0)[k] > 1e-09f)) continue;
        out.ptr<float>(0)[k] = num.ptr<float>(0)[k] / den.ptr<float>(0)[k];
        have[(size_t)k] = 1;
      }
    }
  }

  cv::Mat hv(h2, w2, CV_32F);
  for (size_t k = 0; k < n2; ++k)
    hv.ptr<float>(0)[k] = have[k] && !vh.ptr<std::uint8_t>(0)[k] ? 1.0f : 0.0f;
  cv::Mat up, upw;
  cv::resize(out.mul(hv), up, cv::Size(w, h), 0, 0, cv::INTER_LINEAR);
  cv::resize(hv, upw, cv::Size(w, h), 0, 0, cv::INTER_LINEAR);
  res.full = cv::Mat(h, w, CV_32F);
  res.newm = cv::Mat(h, w, CV_8U);
  for (int r = 0; r < h; ++r) {
    const float* upr = up.ptr<float>(r);
    const float* uwr = upw.ptr<float>(r);
    const float* dr = d.ptr<float>(r);
    const std::uint8_t* vr = valid.ptr<std::uint8_t>(r);
    float* fr = res.full.ptr<float>(r);
    std::uint8_t* nr = res.newm.ptr<std::uint8_t>(r);
    for (int c = 0; c < w; ++c) {
      const bool newm = uwr[c] > 0.5f && !vr[c];
      const float fill = newm ? upr[c] / std::max(uwr[c], 1e-06f) : 0.0f;
      fr[c] = vr[c] ? dr[c] : fill;
      nr[c] = newm && fr[c] > 0 ? 1 : 0;
    }
  }
  return res;
}

}  // namespace velmora::sorvil
