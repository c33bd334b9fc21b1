#include "photo/radiometry/blend.hpp"

#include <algorithm>

#include <opencv2/imgproc.hpp>

#include "base/errors.hpp"

namespace velmora::radiometry {

namespace {

// out(h, w, 3) = num / max(den, floor), den broadcast over the channels.
cv::Mat normalise(const cv::Mat& num, const cv::Mat& den, float floor) {
  cv::Mat out(num.rows, num.cols, CV_32FC3);
  for (int y = 0; y < num.rows; ++y) {
    const float* n = num.ptr<float>(y);
    const float* d = den.ptr<float>(y);
    float* o = out.ptr<float>(y);
    for (int x = 0; x < num.cols; ++x) {
      const float q = std::max(d[x], floor);
      o[3 * x] = n[3 * x] / q;
      o[3 * x + 1] = n[3 * x + 1] / q;
      o[3 * x + 2] = n[3 * x + 2] / q;
    }
  }
  return out;
}

}  // namespace

cv::Mat fill(const cv::Mat& img, const cv::Mat& valid, double sigma, int k) {
  if (img.type() != CV_32FC3 || valid.type() != CV_8UC1 || img.size() != valid.size())
    throw ValueError("fill: img (h, w, 3) float32 and valid (h, w) bool of one size");
  const int h = valid.rows, w = valid.cols;
  // Nothing to fill: the estimate would be used nowhere.
  if ((long long)cv::countNonZero(valid) == (long long)h * w) return img.clone();
  cv::Mat v(h, w, CV_32F), iv(h, w, CV_32FC3);
  for (int y = 0; y < h; ++y) {
    const uint8_t* m = valid.ptr<uint8_t>(y);
    const float* s = img.ptr<float>(y);
    float* vp = v.ptr<float>(y);
    float* o = iv.ptr<float>(y);
    for (int x = 0; x < w; ++x) {
      vp[x] = m[x] ? 1.0f : 0.0f;
      for (int c = 0; c < 3; ++c) o[3 * x + c] = s[3 * x + c] * vp[x];
    }
  }
  const bool reduced = k > 1 && std::min(h, w) >= 8 * k;
  if (!reduced) k = 1;
  cv::Mat num, den;
  if (reduced) {
    const cv::Size small((w + k - 1) / k, (h + k - 1) / k);
    cv::resize(iv, num, small, 0, 0, cv::INTER_AREA);
    cv::resize(v, den, small, 0, 0, cv::INTER_AREA);
    cv::GaussianBlur(num, num, cv::Size(0, 0), sigma / k);
    cv::GaussianBlur(den, den, cv::Size(0, 0), sigma / k);
  } else {
    cv::GaussianBlur(iv, num, cv::Size(0, 0), sigma);
    cv::GaussianBlur(v, den, cv::Size(0, 0), sigma);
  }
  cv::Mat est = normalise(num, den, 1e-4f);

  bool any_far = false;
  for (int y = 0; y < den.rows && !any_far; ++y) {
    const float* d = den.ptr<float>(y);
    for (int x = 0; x < den.cols; ++x)
      if (d[x] < 1e-3f) {
        any_far = true;
        break;
      }
  }
  if (any_far) {
    double sum[3] = {0, 0, 0};
    size_t cnt = 0;
    for (int y = 0; y < h; ++y) {
      const uint8_t* m = valid.ptr<uint8_t>(y);
      const float* s = img.ptr<float>(y);
      for (int x = 0; x < w; ++x)
        if (m[x]) {
          ++cnt;
          for (int c = 0; c < 3; ++c) sum[c] += s[3 * x + c];
        }
    }
    float mean[3] = {0.0f, 0.0f, 0.0f};
    if (cnt)
      for (int c = 0; c < 3; ++c) mean[c] = (float)(sum[c] / (double)cnt);
    for (int y = 0; y < den.rows; ++y) {
      const float* d = den.ptr<float>(y);
      float* e = est.ptr<float>(y);
      for (int x = 0; x < den.cols; ++x)
        if (d[x] < 1e-3f)
          for (int c = 0; c < 3; ++c) e[3 * x + c] = mean[c];
    }
  }
  if (reduced) cv::resize(est, est, cv::Size(w, h), 0, 0, cv::INTER_LINEAR);

  cv::Mat out(h, w, CV_32FC3);
  for (int y = 0; y < h; ++y) {
    const uint8_t* m = valid.ptr<uint8_t>(y);
    const float* s = img.ptr<float>(y);
    const float* e = est.ptr<float>(y);
    float* o = out.ptr<float>(y);
    for (int x = 0; x < w; ++x) {
      const float* src = m[x] ? s : e;
      for (int c = 0; c < 3; ++c) o[3 * x + c] = src[3 * x + c];
    }
  }
  return out;
}

std::pair<cv::Mat, cv::Mat> multiband(const std::vector<cv::Mat>& imgs,
                                      const std::vector<cv::Mat>& wts, int levels) {
  if (wts.empty()) throw IndexError("list index out of range");
  if (levels < 0) throw ValueError("multiband: levels must be >= 0");
  const int h = wts[0].rows, w = wts[0].cols;
  const size_t L = (size_t)levels;
  std::vector<cv::Mat> num(L + 1), den(L + 1);
  const size_t pairs = std::min(imgs.size(), wts.size());
  for (size_t b = 0; b < pairs; ++b) {
    const cv::Mat& img = imgs[b];
    const cv::Mat& wt = wts[b];
    if (img.type() != CV_32FC3 || wt.type() != CV_32FC1 || img.size() != wt.size() ||
        wt.rows != h || wt.cols != w)
      throw ValueError("multiband: blocks (h, w, 3) and weights (h, w) float32 of one size");
    cv::Mat valid = wt > 0.0f;
    if (cv::countNonZero(valid) == 0) continue;
    valid /= 255;
    // Level by level: only the current and the next coarser level of this block exist.
    cv::Mat gp = fill(img, valid), gw = wt;
    for (size_t k = 0; k <= L; ++k) {
      cv::Mat lap, gp_next, gw_next;
      if (k < L) {
        cv::pyrDown(gp, gp_next);
        cv::pyrDown(gw, gw_next);
        cv::Mat up;
        cv::pyrUp(gp_next, up, gp.size());
        lap = gp - up;
      } else {
        lap = gp;
      }
      if (num[k].empty()) {
        num[k] = cv::Mat::zeros(lap.rows, lap.cols, CV_32FC3);
        den[k] = cv::Mat::zeros(lap.rows, lap.cols, CV_32F);
      }
      for (int y = 0; y < lap.rows; ++y) {
        const float* l = lap.ptr<float>(y);
        const float* g = gw.ptr<float>(y);
        float* n = num[k].ptr<float>(y);
        float* d = den[k].ptr<float>(y);
        for (int x = 0; x < lap.cols; ++x) {
          n[3 * x] += l[3 * x] * g[x];
          n[3 * x + 1] += l[3 * x + 1] * g[x];
          n[3 * x + 2] += l[3 * x + 2] * g[x];
          d[x] += g[x];
        }
      }
      gp = gp_next;
      gw = gw_next;
    }
  }
  if (num[0].empty()) return {cv::Mat::zeros(h, w, CV_32FC3), cv::Mat::zeros(h, w, CV_8U)};
  cv::Mat cur = normalise(num[L], den[L], 1e-9f);
  for (size_t k = L; k-- > 0;) {
    cv::Mat band = normalise(num[k], den[k], 1e-9f);
    cv::Mat up;
    cv::pyrUp(cur, up, band.size());
    cur = up + band;
  }
  cv::Mat has = den[0] > 0.0f;
  has /= 255;
  return {cur, has};
}

}  // namespace velmora::radiometry
