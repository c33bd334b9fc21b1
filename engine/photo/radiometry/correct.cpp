#include "photo/radiometry/correct.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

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

void vig_factor(const float* rr, float* out, size_t n, double a, double b,
                const std::vector<double>& lim) {
  vig_impl(rr, out, n, a, b, lim);
}
void vig_factor(const double* rr, double* out, size_t n, double a, double b,
                const std::vector<double>& lim) {
  vig_impl(rr, out, n, a, b, lim);
}

cv::Mat apply(const cv::Mat& img, const cv::Mat& rr, const Correction& c, const Settings& s) {
  if (img.type() != CV_32FC3) throw TypeError("apply: img must be float32 (h, w, 3)");
  cv::Mat out;
  apply_into(img, rr, c, s, out);
  return out;
}

void apply_into(const cv::Mat& img, const cv::Mat& rr, const Correction& c, const Settings& s,
                cv::Mat& out) {
  if (img.type() != CV_32FC3 && img.type() != CV_8UC3)
    throw TypeError("apply: img must be float32 (h, w, 3)");
  if (rr.depth() != CV_32F || (rr.channels() != 1 && rr.channels() != 3))
    throw TypeError("apply: rr must be float32 (h, w) or (h, w, 3)");
  if (rr.rows != img.rows || rr.cols != img.cols)
    throw ValueError("operands could not be broadcast together: rr and img differ in shape");
  const int h = img.rows, w = img.cols;
  const int rs = rr.channels();
  const float g0 = (float)c.gain[0], g1 = (float)c.gain[1], g2 = (float)c.gain[2];
  const bool do_gamma = c.gamma && std::fabs(*c.gamma - 1.0) > 1e-6;
  const bool luma = do_gamma && s.GAMMA_LUMA, chan = do_gamma && !s.GAMMA_LUMA;
  const bool plane = c.plane && rs == 3 && ((*c.plane)[0] != 0.0 || (*c.plane)[1] != 0.0);
  const float inv255 = (float)(1.0 / 255.0), floor8 = 8.0f, k255 = 255.0f;
  const double gm1 = do_gamma ? (double)(float)(*c.gamma - 1.0) : 0.0;
  const float gch = do_gamma ? (float)*c.gamma : 1.0f;
  const float ta = (float)c.a, tb = (float)c.b;
  const float vlo = (float)s.VIG_LIM.at(0), vhi = (float)s.VIG_LIM.at(1);
  const float px = plane ? (float)(*c.plane)[0] : 0.0f, py = plane ? (float)(*c.plane)[1] : 0.0f;

  const cv::Mat im = img.isContinuous() ? img : img.clone();
  const cv::Mat rm = rr.isContinuous() ? rr : rr.clone();
  if (!out.isContinuous()) out.release();
  out.create(h, w, CV_32FC3);
  // Pixels in runs of a few thousand: the per-pixel factors of a run are formed once and
  // broadcast over the three channels, so the work stays in cache and no image-sized
  // temporary is made. The multiplications keep the order gamma, gain, vignetting, plane.
  constexpr int kRun = 8192;
  cv::Mat fg(1, kRun, CV_32F), fv(1, kRun, CV_32F), fp(1, kRun, CV_32F);
  // 8-bit colours are converted a run at a time (exactly: every byte is a float32).
  const bool bytes = im.depth() == CV_8U;
  std::vector<float> fs(bytes ? (size_t)3 * kRun : 0);
  const size_t np = (size_t)h * (size_t)w;
  for (size_t p0 = 0; p0 < np; p0 += kRun) {
    const int n = (int)std::min<size_t>(kRun, np - p0);
    const float* src;
    if (bytes) {
      const std::uint8_t* b = im.ptr<std::uint8_t>() + 3 * p0;
      for (int k = 0; k < 3 * n; ++k) fs[k] = (float)b[k];
      src = fs.data();
    } else {
      src = im.ptr<float>() + 3 * p0;
    }
    const float* r = rm.ptr<float>() + (size_t)rs * p0;
    float* o = out.ptr<float>() + 3 * p0;
    cv::Mat g = fg.colRange(0, n), v = fv.colRange(0, n), q = fp.colRange(0, n);
    float* pg = fg.ptr<float>();
    float* pv = fv.ptr<float>();
    float* pp = fp.ptr<float>();
    if (luma) {
      for (int x = 0; x < n; ++x)
        pg[x] = std::max((src[3 * x] + src[3 * x + 1] + src[3 * x + 2]) / 3.0f, floor8) * inv255;
      // y^(γ−1) as exp((γ−1)·ln y): OpenCV's vectorised log and exp are several times
      // faster than its pow for a non-integer power; y >= 8/255, so the logarithm is finite
      cv::log(g, g);
      const float e = (float)gm1;
      for (int x = 0; x < n; ++x) pg[x] *= e;
      cv::exp(g, g);
      for (int x = 0; x < n; ++x) {
        o[3 * x] = (src[3 * x] * pg[x]) * g0;
        o[3 * x + 1] = (src[3 * x + 1] * pg[x]) * g1;
        o[3 * x + 2] = (src[3 * x + 2] * pg[x]) * g2;
      }
    } else if (chan) {
      const float gains[3] = {g0, g1, g2};
      for (int k = 0; k < 3 * n; ++k)
        o[k] = (k255 * std::pow(std::max(src[k], 0.0f) * inv255, gch)) * gains[k % 3];
    } else {
      for (int x = 0; x < n; ++x) {
        o[3 * x] = src[3 * x] * g0;
        o[3 * x + 1] = src[3 * x + 1] * g1;
        o[3 * x + 2] = src[3 * x + 2] * g2;
      }
    }
    if (c.vignette) {
      for (int x = 0; x < n; ++x) {
        const float r2 = r[rs * x];
        pv[x] = r2 * (ta + tb * r2);
      }
      cv::exp(v, v);
      for (int x = 0; x < n; ++x) pv[x] = 1.0f / std::min(std::max(pv[x], vlo), vhi);
    }
    if (plane) {
      for (int x = 0; x < n; ++x) pp[x] = -(px * r[3 * x + 1] + py * r[3 * x + 2]);
      cv::exp(q, q);
    }
    if (c.vignette && plane) {
      for (int x = 0; x < n; ++x)
        for (int k = 0; k < 3; ++k) o[3 * x + k] = (o[3 * x + k] * pv[x]) * pp[x];
    } else if (c.vignette) {
      for (int x = 0; x < n; ++x)
        for (int k = 0; k < 3; ++k) o[3 * x + k] *= pv[x];
    } else if (plane) {
      for (int x = 0; x < n; ++x)
        for (int k = 0; k < 3; ++k) o[3 * x + k] *= pp[x];
    }
  }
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
