#include "photo/radiometry/correct.hpp"

#include <algorithm>
#include <cmath>

#include <opencv2/core.hpp>

#include "base/errors.hpp"

namespace velmora::radiometry {

namespace {

template <class T>
void vig_impl(const T* rr, T* out, size_t n, double a, double b, const std::vector<double>& lim) {
  const T ta = (T)a, tb = (T)b, lo = (T)lim.at(0), hi = (T)lim.at(1);
  for (size_t i = 0; i < n; ++i) out[i] = rr[i] * (ta + tb * rr[i]);
  // OpenCV's vectorised exp; a header over the caller's buffer, in place.
  constexpr int depth = std::is_same_v<T, float> ? CV_32F : CV_64F;
  size_t done = 0;
  while (done < n) {
    int chunk = (int)std::min<size_t>(n - done, (size_t)1 << 30);
    cv::Mat t(1, chunk, depth, out + done);
    cv::exp(t, t);
    done += (size_t)chunk;
  }
  for (size_t i = 0; i < n; ++i) out[i] = std::min(std::max(out[i], lo), hi);
}

}  // namespace

void vig_factor(const float* rr, float* out, size_t n, double a, double b, const std::vector<double>& lim) {
  vig_impl(rr, out, n, a, b, lim);
}
void vig_factor(const double* rr, double* out, size_t n, double a, double b, const std::vector<double>& lim) {
  vig_impl(rr, out, n, a, b, lim);
}

cv::Mat apply(const cv::Mat& img, const cv::Mat& rr, const Correction& c, const Settings& s) {
  if (img.type() != CV_32FC3) throw TypeError("apply: img must be float32 (h, w, 3)");
  if (rr.depth() != CV_32F || (rr.channels() != 1 && rr.channels() != 3))
    throw TypeError("apply: rr must be float32 (h, w) or (h, w, 3)");
  if (rr.rows != img.rows || rr.cols != img.cols)
    throw ValueError("operands could not be broadcast together: rr and img differ in shape");
  CV_Assert(img.isContinuous() && rr.isContinuous());
  const int h = img.rows, w = img.cols;
  const size_t np = (size_t)h * (size_t)w;
  const float* src = img.ptr<float>();
  const float* r = rr.ptr<float>();
  const int rs = rr.channels();

  cv::Mat out(h, w, CV_32FC3);
  float* o = out.ptr<float>();
  const float g0 = (float)c.gain[0], g1 = (float)c.gain[1], g2 = (float)c.gain[2];

  // Per-pixel factors are (h, w) and broadcast over the channels.
  const bool do_gamma = c.gamma && std::fabs(*c.gamma - 1.0) > 1e-6;
  if (do_gamma && s.GAMMA_LUMA) {
    cv::Mat f(h, w, CV_32F);
    float* fp = f.ptr<float>();
    const float inv255 = (float)(1.0 / 255.0), floor8 = 8.0f;
    for (size_t p = 0; p < np; ++p) {
      float y = (src[3 * p] + src[3 * p + 1] + src[3 * p + 2]) / 3.0f;
      fp[p] = std::max(y, floor8) * inv255;
    }
    cv::pow(f, (double)(float)(*c.gamma - 1.0), f);
    for (size_t p = 0; p < np; ++p) {
      o[3 * p] = (src[3 * p] * fp[p]) * g0;
      o[3 * p + 1] = (src[3 * p + 1] * fp[p]) * g1;
      o[3 * p + 2] = (src[3 * p + 2] * fp[p]) * g2;
    }
  } else if (do_gamma) {
    const float inv255 = (float)(1.0 / 255.0), g = (float)*c.gamma, k255 = 255.0f;
    const float gains[3] = {g0, g1, g2};
    for (size_t q = 0; q < 3 * np; ++q)
      o[q] = (k255 * std::pow(std::max(src[q], 0.0f) * inv255, g)) * gains[q % 3];
  } else {
    for (size_t p = 0; p < np; ++p) {
      o[3 * p] = src[3 * p] * g0;
      o[3 * p + 1] = src[3 * p + 1] * g1;
      o[3 * p + 2] = src[3 * p + 2] * g2;
    }
  }

  if (c.vignette) {
    std::vector<float> r2(np), v(np);
    for (size_t p = 0; p < np; ++p) r2[p] = r[(size_t)rs * p];
    vig_factor(r2.data(), v.data(), np, c.a, c.b, s.VIG_LIM);
    for (size_t p = 0; p < np; ++p) {
      const float f = 1.0f / v[p];
      o[3 * p] *= f;
      o[3 * p + 1] *= f;
      o[3 * p + 2] *= f;
    }
  }

  if (c.plane && rs == 3 && ((*c.plane)[0] != 0.0 || (*c.plane)[1] != 0.0)) {
    const float px = (float)(*c.plane)[0], py = (float)(*c.plane)[1];
    cv::Mat f(h, w, CV_32F);
    float* fp = f.ptr<float>();
    for (size_t p = 0; p < np; ++p) fp[p] = -(px * r[3 * p + 1] + py * r[3 * p + 2]);
    cv::exp(f, f);
    for (size_t p = 0; p < np; ++p) {
      o[3 * p] *= fp[p];
      o[3 * p + 1] *= fp[p];
      o[3 * p + 2] *= fp[p];
    }
  }
  return out;
}

std::optional<cv::Mat> center_mask(const cv::Mat& ok, const cv::Mat& rr, double frac_min) {
  if (ok.type() != CV_8UC1) throw TypeError("center_mask: ok must be a boolean (h, w) mask");
  if (rr.depth() != CV_32F || (rr.channels() != 1 && rr.channels() != 3))
    throw TypeError("center_mask: rr must be float32 (h, w) or (h, w, 3)");
  if (rr.rows != ok.rows || rr.cols != ok.cols)
    throw ValueError("operands could not be broadcast together: rr and ok differ in shape");
  CV_Assert(ok.isContinuous() && rr.isContinuous());
  const size_t np = (size_t)ok.rows * (size_t)ok.cols;
  const int rs = rr.channels();
  const uint8_t* k = ok.ptr<uint8_t>();
  const float* r = rr.ptr<float>();
  cv::Mat m(ok.rows, ok.cols, CV_8U);
  uint8_t* mp = m.ptr<uint8_t>();
  size_t n_ok = 0, n_m = 0;
  for (size_t p = 0; p < np; ++p) {
    const bool v = k[p] != 0;
    n_ok += v;
    mp[p] = v && r[(size_t)rs * p] < 0.25f;
    n_m += mp[p];
  }
  if ((double)n_m >= std::max(frac_min * (double)n_ok, 16.0)) return m;
  return std::nullopt;
}

}  // namespace velmora::radiometry
