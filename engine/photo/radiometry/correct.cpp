#include "photo/radiometry/correct.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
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

namespace {

// The correction of one photograph's block, worked over runs of its pixels in row-major
// order. `span(p0, n)` corrects pixels p0 .. p0 + n - 1 (n <= kRun), with the per-pixel
// factors of the span formed once and broadcast over the three channels, so the work
// stays in cache and no image-sized temporary is made. The multiplications keep the order
// gamma, gain, vignetting, plane.
class Corrector {
 public:
  static constexpr int kRun = 8192;

  Corrector(const cv::Mat& img, const cv::Mat& rr, const Correction& c, const Settings& s,
            cv::Mat& out)
      : c_(c) {
    if (img.type() != CV_32FC3 && img.type() != CV_8UC3)
      throw TypeError("apply: img must be float32 (h, w, 3)");
    if (rr.depth() != CV_32F || (rr.channels() != 1 && rr.channels() != 3))
      throw TypeError("apply: rr must be float32 (h, w) or (h, w, 3)");
    if (rr.rows != img.rows || rr.cols != img.cols)
      throw ValueError("operands could not be broadcast together: rr and img differ in shape");
    h_ = img.rows;
    w_ = img.cols;
    rs_ = rr.channels();
    g_[0] = (float)c.gain[0];
    g_[1] = (float)c.gain[1];
    g_[2] = (float)c.gain[2];
    do_gamma_ = c.gamma && std::fabs(*c.gamma - 1.0) > 1e-6;
    luma_ = do_gamma_ && s.GAMMA_LUMA;
    chan_ = do_gamma_ && !s.GAMMA_LUMA;
    plane_ = c.plane && rs_ == 3 && ((*c.plane)[0] != 0.0 || (*c.plane)[1] != 0.0);
    gm1_ = do_gamma_ ? (double)(float)(*c.gamma - 1.0) : 0.0;
    gch_ = do_gamma_ ? (float)*c.gamma : 1.0f;
    ta_ = (float)c.a;
    tb_ = (float)c.b;
    vlo_ = (float)s.VIG_LIM.at(0);
    vhi_ = (float)s.VIG_LIM.at(1);
    px_ = plane_ ? (float)(*c.plane)[0] : 0.0f;
    py_ = plane_ ? (float)(*c.plane)[1] : 0.0f;
    im_ = img.isContinuous() ? img : img.clone();
    rm_ = rr.isContinuous() ? rr : rr.clone();
    if (!out.isContinuous()) out.release();
    out.create(h_, w_, CV_32FC3);
    out_ = out.ptr<float>();
    fg_.create(1, kRun, CV_32F);
    fv_.create(1, kRun, CV_32F);
    fp_.create(1, kRun, CV_32F);
    // 8-bit colours are converted a run at a time (exactly: every byte is a float32).
    bytes_ = im_.depth() == CV_8U;
    fs_.resize(bytes_ ? (size_t)3 * kRun : 0);
  }

  size_t pixels() const { return (size_t)h_ * (size_t)w_; }
  int rows() const { return h_; }
  int cols() const { return w_; }
  bool bytes() const { return bytes_; }

  void span(size_t p0, int n) {
    const float g0 = g_[0], g1 = g_[1], g2 = g_[2];
    const float inv255 = (float)(1.0 / 255.0), floor8 = 8.0f, k255 = 255.0f;
    const int rs = rs_;
    const float* __restrict src;
    if (bytes_) {
      const std::uint8_t* b = im_.ptr<std::uint8_t>() + 3 * p0;
      for (int k = 0; k < 3 * n; ++k) fs_[k] = (float)b[k];
      src = fs_.data();
    } else {
      src = im_.ptr<float>() + 3 * p0;
    }
    // (distinct buffers: the loops below run as vector code)
    const float* __restrict r = rm_.ptr<float>() + (size_t)rs * p0;
    float* __restrict o = out_ + 3 * p0;
    cv::Mat g = fg_.colRange(0, n), v = fv_.colRange(0, n), q = fp_.colRange(0, n);
    float* __restrict pg = fg_.ptr<float>();
    float* __restrict pv = fv_.ptr<float>();
    float* __restrict pp = fp_.ptr<float>();
    const float ta = ta_, tb = tb_, vlo = vlo_, vhi = vhi_, px = px_, py = py_;
    if (luma_) {
      for (int x = 0; x < n; ++x)
        pg[x] = std::max((src[3 * x] + src[3 * x + 1] + src[3 * x + 2]) / 3.0f, floor8) * inv255;
      // y^(γ−1) as exp((γ−1)·ln y): OpenCV's vectorised log and exp are several times
      // faster than its pow for a non-integer power; y >= 8/255, so the logarithm is finite
      cv::log(g, g);
      const float e = (float)gm1_;
      for (int x = 0; x < n; ++x) pg[x] *= e;
      cv::exp(g, g);
      for (int x = 0; x < n; ++x) {
        o[3 * x] = (src[3 * x] * pg[x]) * g0;
        o[3 * x + 1] = (src[3 * x + 1] * pg[x]) * g1;
        o[3 * x + 2] = (src[3 * x + 2] * pg[x]) * g2;
      }
    } else if (chan_) {
      const float gains[3] = {g0, g1, g2};
      for (int k = 0; k < 3 * n; ++k)
        o[k] = (k255 * std::pow(std::max(src[k], 0.0f) * inv255, gch_)) * gains[k % 3];
    } else {
      for (int x = 0; x < n; ++x) {
        o[3 * x] = src[3 * x] * g0;
        o[3 * x + 1] = src[3 * x + 1] * g1;
        o[3 * x + 2] = src[3 * x + 2] * g2;
      }
    }
    if (c_.vignette) {
      for (int x = 0; x < n; ++x) {
        const float r2 = r[rs * x];
        pv[x] = r2 * (ta + tb * r2);
      }
      cv::exp(v, v);
      for (int x = 0; x < n; ++x) pv[x] = 1.0f / std::min(std::max(pv[x], vlo), vhi);
    }
    if (plane_) {
      for (int x = 0; x < n; ++x) pp[x] = -(px * r[3 * x + 1] + py * r[3 * x + 2]);
      cv::exp(q, q);
    }
    if (c_.vignette && plane_) {
      for (int x = 0; x < n; ++x) {
        o[3 * x] = (o[3 * x] * pv[x]) * pp[x];
        o[3 * x + 1] = (o[3 * x + 1] * pv[x]) * pp[x];
        o[3 * x + 2] = (o[3 * x + 2] * pv[x]) * pp[x];
      }
    } else if (c_.vignette) {
      for (int x = 0; x < n; ++x) {
        o[3 * x] *= pv[x];
        o[3 * x + 1] *= pv[x];
        o[3 * x + 2] *= pv[x];
      }
    } else if (plane_) {
      for (int x = 0; x < n; ++x) {
        o[3 * x] *= pp[x];
        o[3 * x + 1] *= pp[x];
        o[3 * x + 2] *= pp[x];
      }
    }
  }

  void all() {
    const size_t np = pixels();
    for (size_t p0 = 0; p0 < np; p0 += kRun) span(p0, (int)std::min<size_t>(kRun, np - p0));
  }

  // Whether every pixel's correction is bound to be a finite number whatever its 8-bit
  // colour, as far as the factors that do not depend on the pixel tell.
  bool bounded() const {
    auto fin = [](double x, double lim) { return std::isfinite(x) && std::fabs(x) <= lim; };
    for (int k = 0; k < 3; ++k)
      if (!fin(g_[k], 1e6)) return false;
    if (luma_ && !fin(gm1_, 4.0)) return false;
    if (chan_ && !(gch_ >= 0.0f && gch_ <= 1e3f)) return false;
    if (c_.vignette && !(vlo_ >= 1e-6f && vlo_ <= vhi_ && std::isfinite(vhi_))) return false;
    return true;
  }

  // Whether the correction of every pixel p0 <= p < p1 is bound to be finite (with
  // `bounded`): its vignetting exponent a number, its plane exponent a number not above 20.
  // A block at a time, in loops without branches.
  bool bounded_span(size_t p0, size_t p1) const {
    constexpr size_t B = 2048;
    const float* r = rm_.ptr<float>();
    const float big = std::numeric_limits<float>::max(), ta = ta_, tb = tb_, px = px_, py = py_;
    const bool vig = c_.vignette, plane = plane_;
    for (size_t a = p0; a < p1; a += B) {
      const size_t e = std::min(p1, a + B);
      int bad = 0;
      if (rs_ == 1) {
        // (a plane needs the x and y layers)
        if (vig)
          for (size_t p = a; p < e; ++p) {
            const float x = r[p];
            bad |= !(std::fabs(x * (ta + tb * x)) <= big);
          }
      } else if (vig && plane) {
        for (size_t p = a; p < e; ++p) {
          const float* q = r + 3 * p;
          const float x = q[0], s = -(px * q[1] + py * q[2]);
          bad |= !(std::fabs(x * (ta + tb * x)) <= big) | !((s <= 20.0f) & (s >= -big));
        }
      } else if (vig) {
        for (size_t p = a; p < e; ++p) {
          const float x = r[3 * p];
          bad |= !(std::fabs(x * (ta + tb * x)) <= big);
        }
      } else if (plane) {
        for (size_t p = a; p < e; ++p) {
          const float* q = r + 3 * p;
          const float s = -(px * q[1] + py * q[2]);
          bad |= !((s <= 20.0f) & (s >= -big));
        }
      }
      if (bad) return false;
    }
    return true;
  }

  // Whether `bounded_span` has anything to look at.
  bool per_pixel() const { return c_.vignette || plane_; }

  float* out() { return out_; }

 private:
  const Correction& c_;
  int h_ = 0, w_ = 0, rs_ = 1;
  float g_[3] = {1, 1, 1};
  bool do_gamma_ = false, luma_ = false, chan_ = false, plane_ = false, bytes_ = false;
  double gm1_ = 0;
  float gch_ = 1, ta_ = 0, tb_ = 0, vlo_ = 0, vhi_ = 0, px_ = 0, py_ = 0;
  cv::Mat im_, rm_, fg_, fv_, fp_;
  std::vector<float> fs_;
  float* out_ = nullptr;
};

}  // namespace

void apply_into(const cv::Mat& img, const cv::Mat& rr, const Correction& c, const Settings& s,
                cv::Mat& out) {
  Corrector k(img, rr, c, s, out);
  k.all();
}

bool apply_into_box(const cv::Mat& img, const cv::Mat& rr, const Correction& c, const Settings& s,
                    const cv::Rect& box, cv::Mat& out, cv::Range* dirty) {
  const uchar* held = out.data;
  Corrector k(img, rr, c, s, out);
  const int h = k.rows(), w = k.cols();
  // The rows that may hold anything but 0 outside the box: all of a new buffer's.
  cv::Range was(0, h);
  if (dirty && out.data == held)
    was = cv::Range(std::max(dirty->start, 0), std::min(dirty->end, h));
  if (dirty) *dirty = cv::Range(0, h);
  const cv::Rect b = box & cv::Rect(0, 0, w, h);
  const size_t np = k.pixels();
  constexpr size_t R = (size_t)Corrector::kRun;
  // The last run, shorter than the others, is worked whole as `apply_into` works it.
  const size_t last = np == 0 ? 0 : (np - 1) / R * R;
  const bool whole_last = np - last < R;
  // Outside the box the result is 0; that stands for the full result only where that is
  // finite, which the pixel's inputs show. Otherwise the whole block is corrected.
  bool ok = k.bytes() && k.bounded();
  if (ok && k.per_pixel()) {
    // Every pixel outside the box, up to the last run when that is worked whole.
    const size_t cap = whole_last ? last : np, W = (size_t)w;
    auto span = [&](size_t a, size_t e) {
      return a >= std::min(e, cap) || k.bounded_span(a, std::min(e, cap));
    };
    if (b.empty()) {
      ok = span(0, np);
    } else {
      ok = span(0, (size_t)b.y * W) && span((size_t)(b.y + b.height) * W, np);
      for (int r = b.y; ok && r < b.y + b.height; ++r)
        ok = span((size_t)r * W, (size_t)r * W + (size_t)b.x) &&
             span((size_t)r * W + (size_t)(b.x + b.width), (size_t)(r + 1) * W);
    }
  }
  if (!ok) {
    k.all();
    return false;
  }
  float* o = k.out();
  for (int r = 0; r < h; ++r) {
    // Rows left 0 outside the box by the last call stay so; those of the last run are
    // worked again below.
    const bool stale =
        (r >= was.start && r < was.end) || (whole_last && ((size_t)r + 1) * (size_t)w > last);
    if (!stale) continue;
    float* row = o + (size_t)3 * (size_t)r * (size_t)w;
    if (b.empty() || r < b.y || r >= b.y + b.height) {
      std::memset(row, 0, sizeof(float) * 3 * (size_t)w);
    } else {
      std::memset(row, 0, sizeof(float) * 3 * (size_t)b.x);
      std::memset(row + 3 * (size_t)(b.x + b.width), 0,
                  sizeof(float) * 3 * (size_t)(w - b.x - b.width));
    }
  }
  if (whole_last && np > 0) k.span(last, (int)(np - last));
  if (dirty) *dirty = cv::Range(0, 0);
  if (b.empty()) return true;
  size_t lo = np, hi = 0;  // the pixels the spans below write
  // Within a full run every pixel's factors come from the vectorised body of OpenCV's exp
  // and log, which work lane by lane: a span of a multiple of 64 pixels inside the run
  // gives each of its pixels the bits the whole run gives it.
  constexpr size_t Q = 64;
  for (int r = b.y; r < b.y + b.height; ++r) {
    size_t a = (size_t)r * (size_t)w + (size_t)b.x;
    const size_t e = a + (size_t)b.width;
    while (a < e) {
      const size_t run = a / R * R;
      if (whole_last && run == last) break;
      const size_t end = std::min(e, run + R);
      size_t n = (end - a + Q - 1) / Q * Q;
      size_t s0 = a;
      if (s0 + n > run + R) s0 = run + R - n;
      k.span(s0, (int)n);
      lo = std::min(lo, s0);
      hi = std::max(hi, s0 + n);
      a = end;
    }
  }
  if (dirty && hi > lo) *dirty = cv::Range((int)(lo / (size_t)w), (int)((hi - 1) / (size_t)w) + 1);
  return true;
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
