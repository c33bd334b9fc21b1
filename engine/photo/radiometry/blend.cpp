#include "photo/radiometry/blend.hpp"

#include <algorithm>

#include <opencv2/imgproc.hpp>

#include "base/errors.hpp"

namespace velmora::radiometry {

namespace {

// out(h, w, 3) = num / max(den, floor), den broadcast over the channels; out is reused
// when it has the size.
void normalise_into(const cv::Mat& num, const cv::Mat& den, float floor, cv::Mat& out) {
  out.create(num.rows, num.cols, CV_32FC3);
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
}

cv::Mat normalise(const cv::Mat& num, const cv::Mat& den, float floor) {
  cv::Mat out;
  normalise_into(num, den, floor, out);
  return out;
}

void check_fill(const cv::Mat& img, const cv::Mat& valid) {
  if (img.type() != CV_32FC3 || valid.type() != CV_8UC1 || img.size() != valid.size())
    throw ValueError("fill: img (h, w, 3) float32 and valid (h, w) bool of one size");
}

// fill_into for a block with at least one cell not valid.
void fill_gaps(const cv::Mat& img, const cv::Mat& valid, cv::Mat& out, FillScratch& ks,
               double sigma, int k) {
  const int h = valid.rows, w = valid.cols;
  cv::Mat& v = ks.v;
  cv::Mat& iv = ks.iv;
  v.create(h, w, CV_32F);
  iv.create(h, w, CV_32FC3);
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
  cv::Mat& num = ks.num;
  cv::Mat& den = ks.den;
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
  cv::Mat& est = ks.est;
  normalise_into(num, den, 1e-4f, est);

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
  const cv::Mat* full = &est;
  if (reduced) {
    cv::resize(est, ks.est_up, cv::Size(w, h), 0, 0, cv::INTER_LINEAR);
    full = &ks.est_up;
  }

  out.create(h, w, CV_32FC3);
  for (int y = 0; y < h; ++y) {
    const uint8_t* m = valid.ptr<uint8_t>(y);
    const float* s = img.ptr<float>(y);
    const float* e = full->ptr<float>(y);
    float* o = out.ptr<float>(y);
    for (int x = 0; x < w; ++x) {
      const float* src = m[x] ? s : e;
      for (int c = 0; c < 3; ++c) o[3 * x + c] = src[3 * x + c];
    }
  }
}

}  // namespace

void fill_into(const cv::Mat& img, const cv::Mat& valid, cv::Mat& out, FillScratch& k,
               double sigma, int k_red) {
  check_fill(img, valid);
  // Nothing to fill: the estimate would be used nowhere.
  if ((long long)cv::countNonZero(valid) == (long long)valid.rows * valid.cols) {
    img.copyTo(out);
    return;
  }
  fill_gaps(img, valid, out, k, sigma, k_red);
}

cv::Mat fill(const cv::Mat& img, const cv::Mat& valid, double sigma, int k) {
  cv::Mat out;
  FillScratch ks;
  fill_into(img, valid, out, ks, sigma, k);
  return out;
}

MultibandBlend::MultibandBlend(int h, int w, int levels) : h_(h), w_(w) {
  if (levels < 0) throw ValueError("multiband: levels must be >= 0");
  L_ = (size_t)levels;
  num_.resize(L_ + 1);
  den_.resize(L_ + 1);
  gp_.resize(L_ + 1);
  gw_.resize(L_ + 1);
}

void MultibandBlend::add(const cv::Mat& img, const cv::Mat& wt) {
  if (img.type() != CV_32FC3 || wt.type() != CV_32FC1 || img.size() != wt.size() ||
      wt.rows != h_ || wt.cols != w_)
    throw ValueError("multiband: blocks (h, w, 3) and weights (h, w) float32 of one size");
  cv::compare(wt, 0.0, valid_, cv::CMP_GT);
  const long long nv = cv::countNonZero(valid_);
  if (nv == 0) return;
  valid_ /= 255;
  // The block where every cell is valid is its own fill.
  const cv::Mat* base = &img;
  if (nv != (long long)h_ * w_) {
    fill_gaps(img, valid_, filled_, fs_, 6.0, 4);
    base = &filled_;
  }
  // Level by level: each level's grids are kept for the next block.
  for (size_t k = 0; k <= L_; ++k) {
    const cv::Mat& gp = k == 0 ? *base : gp_[k];
    const cv::Mat& gw = k == 0 ? wt : gw_[k];
    const bool band = k < L_;
    if (band) {
      cv::pyrDown(gp, gp_[k + 1]);
      cv::pyrDown(gw, gw_[k + 1]);
      cv::pyrUp(gp_[k + 1], up_, gp.size());
    }
    if (num_[k].empty()) {
      num_[k] = cv::Mat::zeros(gp.rows, gp.cols, CV_32FC3);
      den_[k] = cv::Mat::zeros(gp.rows, gp.cols, CV_32F);
    }
    // The band (the level less its upsampled next level; the coarsest level itself) is
    // formed cell by cell as it is added.
    for (int y = 0; y < gp.rows; ++y) {
      const float* __restrict s = gp.ptr<float>(y);
      const float* __restrict u = band ? up_.ptr<float>(y) : nullptr;
      const float* __restrict g = gw.ptr<float>(y);
      float* __restrict n = num_[k].ptr<float>(y);
      float* __restrict d = den_[k].ptr<float>(y);
      if (band)
        for (int x = 0; x < gp.cols; ++x) {
          n[3 * x] += (s[3 * x] - u[3 * x]) * g[x];
          n[3 * x + 1] += (s[3 * x + 1] - u[3 * x + 1]) * g[x];
          n[3 * x + 2] += (s[3 * x + 2] - u[3 * x + 2]) * g[x];
          d[x] += g[x];
        }
      else
        for (int x = 0; x < gp.cols; ++x) {
          n[3 * x] += s[3 * x] * g[x];
          n[3 * x + 1] += s[3 * x + 1] * g[x];
          n[3 * x + 2] += s[3 * x + 2] * g[x];
          d[x] += g[x];
        }
    }
  }
}

std::pair<cv::Mat, cv::Mat> MultibandBlend::result() const {
  if (num_[0].empty())
    return {cv::Mat::zeros(h_, w_, CV_32FC3), cv::Mat::zeros(h_, w_, CV_8U)};
  cv::Mat cur = normalise(num_[L_], den_[L_], 1e-9f);
  for (size_t k = L_; k-- > 0;) {
    cv::Mat band = normalise(num_[k], den_[k], 1e-9f);
    cv::Mat up;
    cv::pyrUp(cur, up, band.size());
    cur = up + band;
  }
  cv::Mat has = den_[0] > 0.0f;
  has /= 255;
  return {cur, has};
}

std::pair<cv::Mat, cv::Mat> multiband(const std::vector<cv::Mat>& imgs,
                                      const std::vector<cv::Mat>& wts, int levels) {
  if (wts.empty()) throw IndexError("list index out of range");
  MultibandBlend mb(wts[0].rows, wts[0].cols, levels);
  const size_t pairs = std::min(imgs.size(), wts.size());
  for (size_t b = 0; b < pairs; ++b) mb.add(imgs[b], wts[b]);
  return mb.result();
}

}  // namespace velmora::radiometry
