// The Gaussian blur of the hole filling. OpenCV blurs a float image in two passes, each
// pixel a chain of multiply-adds in tap order: along the row (eight pixels a vector, the
// sum of every tap from zero, fused; the last pixels of a row one by one) and down the
// column (sixteen pixels a vector, the centre tap first, then each pair of rows at equal
// distance added and multiplied in, fused; the last pixels in fours and ones). Each chain
// waits on the previous multiply-add, so one chain at a time leaves most of the processor
// idle. Here eight chains run side by side, each pixel's chain in OpenCV's order, so the
// bits are OpenCV's. Whether the last pixels' sums are fused depends on how OpenCV was
// compiled: the first use of each kernel tries the forms against cv::GaussianBlur on a test
// image and keeps the one that agrees (or OpenCV itself when none does).
// Built without multiply-add contraction (engine/CMakeLists.txt): every fused step is
// written out.
#include "dense/sorvil/blur_rows.hpp"

#include <opencv2/imgproc.hpp>

#include <cmath>
#include <cstring>
#include <map>
#include <mutex>
#include <random>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define VELMORA_BLUR_AVX2 1
#endif

namespace velmora::sorvil::rows {

namespace {

int ksize_of(double s) { return cvRound(s * 4 * 2 + 1) | 1; }

// Reflect-101 index (OpenCV's borderInterpolate), for any distance outside: the
// reflections repeat with period 2 (len - 1).
int reflect101(int p, int len) {
  if (len == 1) return 0;
  if ((unsigned)p < (unsigned)len) return p;
  const int period = 2 * (len - 1);
  p %= period;
  if (p < 0) p += period;
  return p < len ? p : period - p;
}

// How the pixels past the vector parts are summed: fused multiply-adds or a product and
// a sum, for the row pass, the column pass's groups of four and its single pixels.
struct Tails {
  bool row = false, col4 = false, col1 = false;
};

#ifdef VELMORA_BLUR_AVX2

[[gnu::target("avx2,fma")]] void row_pass(const float* ext, const float* kx, int K, int w, float* out, bool fused) {
  const int vec = w & ~7;
  int j = 0;
  for (; j + 64 <= vec; j += 64) {
    __m256 s[8];
    for (int a = 0; a < 8; ++a) s[a] = _mm256_setzero_ps();
    const float* p = ext + j;
    for (int k = 0; k < K; ++k, ++p) {
      const __m256 f = _mm256_broadcast_ss(kx + k);
      for (int a = 0; a < 8; ++a) s[a] = _mm256_fmadd_ps(_mm256_loadu_ps(p + 8 * a), f, s[a]);
    }
    for (int a = 0; a < 8; ++a) _mm256_storeu_ps(out + j + 8 * a, s[a]);
  }
  for (; j < vec; j += 8) {
    __m256 s = _mm256_setzero_ps();
    const float* p = ext + j;
    for (int k = 0; k < K; ++k, ++p) s = _mm256_fmadd_ps(_mm256_loadu_ps(p), _mm256_broadcast_ss(kx + k), s);
    _mm256_storeu_ps(out + j, s);
  }
  for (; j < w; ++j) {
    const float* p = ext + j;
    float s = kx[0] * p[0];
    for (int k = 1; k < K; ++k) s = fused ? std::fma(kx[k], p[k], s) : s + kx[k] * p[k];
    out[j] = s;
  }
}

// r: the K row pointers of an output row, r[R] its own row; ky: the kernel's centre.
[[gnu::target("avx2,fma")]] void col_pass(const float* const* r, const float* ky, int R, int w, float* out,
                                          const Tails& t) {
  const int vec = w & ~15;
  const float* const* c = r + R;
  const __m256 zero = _mm256_setzero_ps();
  int j = 0;
  for (; j + 64 <= vec; j += 64) {
    __m256 s[8];
    const __m256 f0 = _mm256_broadcast_ss(ky);
    for (int a = 0; a < 8; ++a) s[a] = _mm256_fmadd_ps(_mm256_loadu_ps(c[0] + j + 8 * a), f0, zero);
    for (int k = 1; k <= R; ++k) {
      const __m256 f = _mm256_broadcast_ss(ky + k);
      const float* up = c[-k] + j;
      const float* dn = c[k] + j;
      for (int a = 0; a < 8; ++a)
        s[a] = _mm256_fmadd_ps(_mm256_add_ps(_mm256_loadu_ps(dn + 8 * a), _mm256_loadu_ps(up + 8 * a)), f, s[a]);
    }
    for (int a = 0; a < 8; ++a) _mm256_storeu_ps(out + j + 8 * a, s[a]);
  }
  for (; j < vec; j += 8) {
    __m256 s = _mm256_fmadd_ps(_mm256_loadu_ps(c[0] + j), _mm256_broadcast_ss(ky), zero);
    for (int k = 1; k <= R; ++k)
      s = _mm256_fmadd_ps(_mm256_add_ps(_mm256_loadu_ps(c[k] + j), _mm256_loadu_ps(c[-k] + j)),
                          _mm256_broadcast_ss(ky + k), s);
    _mm256_storeu_ps(out + j, s);
  }
  const int four = vec + ((w - vec) & ~3);
  for (; j < w; ++j) {
    const bool fused = j < four ? t.col4 : t.col1;
    float s = fused ? std::fma(c[0][j], ky[0], 0.0f) : c[0][j] * ky[0] + 0.0f;
    for (int k = 1; k <= R; ++k) {
      const float x = c[k][j] + c[-k][j];
      s = fused ? std::fma(x, ky[k], s) : s + x * ky[k];
    }
    out[j] = s;
  }
}

bool have_avx2_fma() {
  static const bool ok = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  return ok;
}

cv::Mat fast_blur(const cv::Mat& src, double s, const std::vector<std::uint8_t>& need, const Tails& t) {
  const int h = src.rows, w = src.cols, K = ksize_of(s), R = K / 2;
  const cv::Mat kern = cv::getGaussianKernel(K, s, CV_32F);
  const float* kx = kern.ptr<float>(0);
  // The rows of the row pass that the asked output rows reach.
  std::vector<std::uint8_t> used((size_t)h, 0);
  for (int i = 0; i < h; ++i) {
    if (!need.empty() && !need[(size_t)i]) continue;
    for (int k = -R; k <= R; ++k) used[(size_t)reflect101(i + k, h)] = 1;
  }
  cv::Mat tmp(h, w, CV_32F);
  std::vector<float> ext((size_t)(w + 2 * R));
  for (int i = 0; i < h; ++i) {
    if (!used[(size_t)i]) continue;
    const float* sr = src.ptr<float>(i);
    std::memcpy(&ext[(size_t)R], sr, (size_t)w * sizeof(float));
    for (int q = 0; q < R; ++q) {
      ext[(size_t)q] = sr[reflect101(q - R, w)];
      ext[(size_t)(R + w + q)] = sr[reflect101(w + q, w)];
    }
    row_pass(ext.data(), kx, K, w, tmp.ptr<float>(i), t.row);
  }
  cv::Mat out = cv::Mat::zeros(h, w, CV_32F);
  std::vector<const float*> r((size_t)K);
  for (int i = 0; i < h; ++i) {
    if (!need.empty() && !need[(size_t)i]) continue;
    for (int k = -R; k <= R; ++k) r[(size_t)(k + R)] = tmp.ptr<float>(reflect101(i + k, h));
    col_pass(r.data(), kx + R, R, w, out.ptr<float>(i), t);
  }
  return out;
}

// The tail forms that give cv::GaussianBlur's bits for kernel sigma `s`, tried on a test
// image whose rows end in a group of four and single pixels after the vector parts, with
// values of both signs and runs of zeros; none: OpenCV is used.
const Tails* tails_for(double s) {
  static std::mutex mu;
  static std::map<double, std::pair<bool, Tails>> known;
  std::lock_guard<std::mutex> lock(mu);
  auto it = known.find(s);
  if (it != known.end()) return it->second.first ? &it->second.second : nullptr;
  // A small image whatever the kernel (a wide kernel reflects it several times over: the
  // same sums), so a caller's large sigma costs no large check.
  const int h = 48, w = 16 * 4 + 4 + 3;
  cv::Mat img(h, w, CV_32F);
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  for (int i = 0; i < h; ++i)
    for (int j = 0; j < w; ++j) img.at<float>(i, j) = (i / 5 + j / 7) % 4 == 0 ? 0.0f : u(rng) * (float)(1 + j % 3);
  const cv::Mat want = gaussian_blur_cv(img, s);
  std::pair<bool, Tails> found{false, {}};
  for (int m = 0; m < 8 && !found.first; ++m) {
    const Tails t{(m & 1) != 0, (m & 2) != 0, (m & 4) != 0};
    const cv::Mat got = fast_blur(img, s, {}, t);
    bool same = true;
    for (int i = 0; i < h && same; ++i) same = std::memcmp(got.ptr(i), want.ptr(i), (size_t)w * sizeof(float)) == 0;
    if (same) found = {true, t};
  }
  auto at = known.emplace(s, found).first;
  return at->second.first ? &at->second.second : nullptr;
}

#endif

}  // namespace

cv::Mat gaussian_blur_cv(const cv::Mat& src, double s) {
  cv::Mat out;
  cv::GaussianBlur(src, out, cv::Size(0, 0), s, s);
  return out;
}

bool fast_blur_serves(double s) {
#ifdef VELMORA_BLUR_AVX2
  // Kernels of 3 and 5 taps take OpenCV's small-kernel filters, summed otherwise.
  // Kernels wider than 1,023 taps (sigma above 127) are left to OpenCV too: far beyond any
  // grid the filling works on, and the check at first use would cost seconds.
  if (!(s > 0) || !(s < 127.0) || ksize_of(s) < 7 || !have_avx2_fma()) return false;
  return tails_for(s) != nullptr;
#else
  (void)s;
  return false;
#endif
}

cv::Mat gaussian_blur(const cv::Mat& src, double s, const std::vector<std::uint8_t>& need) {
#ifdef VELMORA_BLUR_AVX2
  if (src.type() == CV_32FC1 && src.rows >= 2 && src.cols >= 2 && src.isContinuous() && fast_blur_serves(s))
    return fast_blur(src, s, need, *tails_for(s));
#endif
  (void)need;
  return gaussian_blur_cv(src, s);
}

}  // namespace velmora::sorvil::rows
