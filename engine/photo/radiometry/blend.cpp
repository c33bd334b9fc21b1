#include "photo/radiometry/blend.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <opencv2/imgproc.hpp>

#include "base/errors.hpp"
#include "base/grid_store.hpp"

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

#if defined(__SSE2__)
// Four mask bytes at m as four 32-bit lanes, all ones where the byte is 0.
inline __m128i zero_lanes(const uint8_t* m) {
  int32_t b;
  std::memcpy(&b, m, 4);
  const __m128i z = _mm_setzero_si128();
  const __m128i v = _mm_unpacklo_epi16(_mm_unpacklo_epi8(_mm_cvtsi32_si128(b), z), z);
  return _mm_cmpeq_epi32(v, z);
}
// Four per-cell lanes as the twelve lanes of their cells' three channels.
inline void per_channel(__m128 v, __m128& a, __m128& b, __m128& c) {
  a = _mm_shuffle_ps(v, v, _MM_SHUFFLE(1, 0, 0, 0));
  b = _mm_shuffle_ps(v, v, _MM_SHUFFLE(2, 2, 1, 1));
  c = _mm_shuffle_ps(v, v, _MM_SHUFFLE(3, 3, 3, 2));
}
#endif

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
  v = grid_in(ks.buf[0], h, w, CV_32F);
  iv = grid_in(ks.buf[1], h, w, CV_32FC3);
  // The sum of the valid colours, cell by cell in row order, for the mean of the cells
  // far from any valid one: taken in this pass, which waits on memory anyway.
  double sum[3] = {0, 0, 0};
  size_t cnt = 0;
  auto add_valid = [&](const uint8_t* m, const float* s, int x0, int x1) {
    for (int x = x0; x < x1; ++x)
      if (m[x]) {
        ++cnt;
        for (int c = 0; c < 3; ++c) sum[c] += s[3 * x + c];
      }
  };
  for (int y = 0; y < h; ++y) {
    const uint8_t* m = valid.ptr<uint8_t>(y);
    const float* s = img.ptr<float>(y);
    float* vp = v.ptr<float>(y);
    float* o = iv.ptr<float>(y);
    int x = 0;
#if defined(__SSE2__)
    // four cells at a time: the same products, lane by lane
    const __m128 one = _mm_set1_ps(1.0f);
    for (; x + 4 <= w; x += 4) {
      const __m128 f = _mm_andnot_ps(_mm_castsi128_ps(zero_lanes(m + x)), one);
      _mm_storeu_ps(vp + x, f);
      __m128 f0, f1, f2;
      per_channel(f, f0, f1, f2);
      _mm_storeu_ps(o + 3 * x, _mm_mul_ps(_mm_loadu_ps(s + 3 * x), f0));
      _mm_storeu_ps(o + 3 * x + 4, _mm_mul_ps(_mm_loadu_ps(s + 3 * x + 4), f1));
      _mm_storeu_ps(o + 3 * x + 8, _mm_mul_ps(_mm_loadu_ps(s + 3 * x + 8), f2));
      add_valid(m, s, x, x + 4);
    }
#endif
    add_valid(m, s, x, w);
    for (; x < w; ++x) {
      vp[x] = m[x] ? 1.0f : 0.0f;
      for (int c = 0; c < 3; ++c) o[3 * x + c] = s[3 * x + c] * vp[x];
    }
  }
  const bool reduced = k > 1 && std::min(h, w) >= 8 * k;
  if (!reduced) k = 1;
  cv::Mat& num = ks.num;
  cv::Mat& den = ks.den;
  const cv::Size small = reduced ? cv::Size((w + k - 1) / k, (h + k - 1) / k) : cv::Size(w, h);
  num = grid_in(ks.buf[2], small.height, small.width, CV_32FC3);
  den = grid_in(ks.buf[3], small.height, small.width, CV_32F);
  ks.est = grid_in(ks.buf[4], small.height, small.width, CV_32FC3);
  if (reduced) {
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
    ks.est_up = grid_in(ks.buf[5], h, w, CV_32FC3);
    cv::resize(est, ks.est_up, cv::Size(w, h), 0, 0, cv::INTER_LINEAR);
    full = &ks.est_up;
  }

  out.create(h, w, CV_32FC3);
  for (int y = 0; y < h; ++y) {
    const uint8_t* m = valid.ptr<uint8_t>(y);
    const float* s = img.ptr<float>(y);
    const float* e = full->ptr<float>(y);
    float* o = out.ptr<float>(y);
    int x = 0;
#if defined(__SSE2__)
    // four cells at a time, each lane copied from one source or the other
    for (; x + 4 <= w; x += 4) {
      __m128 e0, e1, e2;
      per_channel(_mm_castsi128_ps(zero_lanes(m + x)), e0, e1, e2);
      const float* sp = s + 3 * x;
      const float* ep = e + 3 * x;
      _mm_storeu_ps(o + 3 * x, _mm_or_ps(_mm_andnot_ps(e0, _mm_loadu_ps(sp)),
                                         _mm_and_ps(e0, _mm_loadu_ps(ep))));
      _mm_storeu_ps(o + 3 * x + 4, _mm_or_ps(_mm_andnot_ps(e1, _mm_loadu_ps(sp + 4)),
                                             _mm_and_ps(e1, _mm_loadu_ps(ep + 4))));
      _mm_storeu_ps(o + 3 * x + 8, _mm_or_ps(_mm_andnot_ps(e2, _mm_loadu_ps(sp + 8)),
                                             _mm_and_ps(e2, _mm_loadu_ps(ep + 8))));
    }
#endif
    for (; x < w; ++x) {
      const float* src = m[x] ? s : e;
      for (int c = 0; c < 3; ++c) o[3 * x + c] = src[3 * x + c];
    }
  }
}

}  // namespace

void fill_into(const cv::Mat& img, const cv::Mat& valid, cv::Mat& out, FillScratch& k, double sigma,
               int k_red) {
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
  for (auto* v : {&gp_, &gw_, &up_, &gp_buf_, &gw_buf_, &up_buf_}) v->resize(L_ + 1);
}

namespace {

int floor_div(int a, int b) { return a >= 0 ? a / b : -((-a + b - 1) / b); }

// The cells [lo, hi) of one axis of the finest level whose values a blend of `levels`
// levels reads, over a grid of n cells, where the weights are 0 outside [b0, b1): the
// cells where a level's weights may be non-zero, then the colours that level's band
// reads there (the next level down and back up), then the fill's estimate of those
// colours (the upsampling by 4, the blur of radius `blur_r` and the 4 x 4 averages of
// the reduced grid). Rounded out to multiples of `align`, the start to one of
// `end_align` when the cells reach the grid's end; the grid's ends are kept.
std::pair<int, int> reach(int n, int b0, int b1, size_t levels, int blur_r, int align,
                          int end_align) {
  int lo = b0, hi = b1 - 1, nk = n;
  long long need_lo = b0, need_hi = b1 - 1;
  for (size_t k = 0; k <= levels; ++k) {
    lo = std::max(lo, 0);
    hi = std::min(hi, nk - 1);
    // a level's band: the level less its next level upsampled (4 cells each way, 5 kept)
    const int a = k < levels ? lo - 5 : lo, b = k < levels ? hi + 5 : hi;
    // a cell of level k averages 2 (2^k - 1) cells each way of the finest level
    const long long s = 1LL << k, r = 2 * (s - 1);
    need_lo = std::min(need_lo, s * a - r);
    need_hi = std::max(need_hi, s * b + r);
    // the next level's cells within 2 of a non-zero cell, at half the index
    lo = floor_div(lo - 1, 2);
    hi = (hi + 2) / 2;
    nk = (nk + 1) / 2;
  }
  // the fill: one reduced cell each way of upsampling, the blur, the 4 x 4 averages,
  // and a few cells more
  const long long f = 4LL * (blur_r + 2) + 16;
  long long x0 = need_lo - f, x1 = need_hi + 1 + f;
  x1 = x1 >= n ? n : (x1 + align - 1) / align * align;
  if (x1 >= n) x1 = n;
  const long long a0 = x1 == n ? std::max(align, end_align) : align;
  x0 = x0 <= 0 ? 0 : x0 / a0 * a0;
  return {(int)x0, (int)x1};
}

// Adds one level's band of a block (the level less `up`, or the level itself) times its
// weights into num and den, the block's cell (0, 0) at (ox, oy) of theirs.
void accumulate(const cv::Mat& gp, const cv::Mat* up, const cv::Mat& gw, cv::Mat& num, cv::Mat& den,
                int ox, int oy) {
  for (int y = 0; y < gp.rows; ++y) {
    const float* __restrict s = gp.ptr<float>(y);
    const float* __restrict u = up ? up->ptr<float>(y) : nullptr;
    const float* __restrict g = gw.ptr<float>(y);
    float* __restrict n = num.ptr<float>(y + oy) + 3 * ox;
    float* __restrict d = den.ptr<float>(y + oy) + ox;
    int x = 0;
#if defined(__SSE2__)
    // four cells at a time: per lane the same difference, product and sum
    for (; x + 4 <= gp.cols; x += 4) {
      const __m128 gv = _mm_loadu_ps(g + x);
      __m128 g0, g1, g2;
      per_channel(gv, g0, g1, g2);
      __m128 s0 = _mm_loadu_ps(s + 3 * x), s1 = _mm_loadu_ps(s + 3 * x + 4),
             s2 = _mm_loadu_ps(s + 3 * x + 8);
      if (up) {
        s0 = _mm_sub_ps(s0, _mm_loadu_ps(u + 3 * x));
        s1 = _mm_sub_ps(s1, _mm_loadu_ps(u + 3 * x + 4));
        s2 = _mm_sub_ps(s2, _mm_loadu_ps(u + 3 * x + 8));
      }
      _mm_storeu_ps(n + 3 * x, _mm_add_ps(_mm_loadu_ps(n + 3 * x), _mm_mul_ps(s0, g0)));
      _mm_storeu_ps(n + 3 * x + 4, _mm_add_ps(_mm_loadu_ps(n + 3 * x + 4), _mm_mul_ps(s1, g1)));
      _mm_storeu_ps(n + 3 * x + 8, _mm_add_ps(_mm_loadu_ps(n + 3 * x + 8), _mm_mul_ps(s2, g2)));
      _mm_storeu_ps(d + x, _mm_add_ps(_mm_loadu_ps(d + x), gv));
    }
#endif
    if (up)
      for (; x < gp.cols; ++x) {
        n[3 * x] += (s[3 * x] - u[3 * x]) * g[x];
        n[3 * x + 1] += (s[3 * x + 1] - u[3 * x + 1]) * g[x];
        n[3 * x + 2] += (s[3 * x + 2] - u[3 * x + 2]) * g[x];
        d[x] += g[x];
      }
    else
      for (; x < gp.cols; ++x) {
        n[3 * x] += s[3 * x] * g[x];
        n[3 * x + 1] += s[3 * x + 1] * g[x];
        n[3 * x + 2] += s[3 * x + 2] * g[x];
        d[x] += g[x];
      }
  }
}

// Whether every colour of the block is finite and at most 1e30 in size: then every sum
// of the fill and the pyramid is finite, and a band times a zero weight is zero.
bool bounded(const cv::Mat& img) {
  const int lim = 0x7149f2ca;  // the bits of 1e30f
  int out = 0;
  for (int y = 0; y < img.rows; ++y) {
    const int32_t* p = img.ptr<int32_t>(y);
    const int n = img.cols * 3;
    for (int x = 0; x < n; ++x) out |= (p[x] & 0x7fffffff) > lim;
  }
  return out == 0;
}

}  // namespace

void MultibandBlend::add(const cv::Mat& img, const cv::Mat& wt) {
  if (img.type() != CV_32FC3 || wt.type() != CV_32FC1 || img.size() != wt.size() || wt.rows != h_ ||
      wt.cols != w_)
    throw ValueError("multiband: blocks (h, w, 3) and weights (h, w) float32 of one size");
  // One pass over the weights: the has-data mask (weight > 0) and its count, the box of
  // the non-zero weights (a not-a-number counts) and whether any is not finite.
  valid_.create(h_, w_, CV_8U);
  long long nv = 0;
  int bx0 = w_, bx1 = 0, by0 = h_, by1 = 0;
  bool wt_finite = true;
  for (int y = 0; y < h_; ++y) {
    const float* g = wt.ptr<float>(y);
    const int32_t* gb = wt.ptr<int32_t>(y);
    uint8_t* m = valid_.ptr<uint8_t>(y);
    int cnt = 0;
    int32_t any = 0, inf = 0;
    int x = 0;
#if defined(__SSE2__)
    // four cells at a time: the same comparisons, lane by lane
    {
      const __m128 zero = _mm_setzero_ps();
      const __m128i mag = _mm_set1_epi32(0x7fffffff), ex = _mm_set1_epi32(0x7f800000);
      __m128i cv = _mm_setzero_si128(), av = _mm_setzero_si128(), iv = _mm_setzero_si128();
      for (; x + 4 <= w_; x += 4) {
        const __m128 gv = _mm_loadu_ps(g + x);
        const __m128i bits = _mm_castps_si128(gv);
        const __m128i gt = _mm_castps_si128(_mm_cmpgt_ps(gv, zero));
        cv = _mm_sub_epi32(cv, gt);
        av = _mm_or_si128(av, _mm_and_si128(bits, mag));
        iv = _mm_or_si128(iv, _mm_cmpeq_epi32(_mm_and_si128(bits, ex), ex));
        const __m128i one = _mm_srli_epi32(gt, 31);
        const __m128i b8 = _mm_packus_epi16(_mm_packs_epi32(one, one), _mm_setzero_si128());
        const int32_t b4 = _mm_cvtsi128_si32(b8);
        std::memcpy(m + x, &b4, 4);
      }
      alignas(16) int32_t c4[4], a4[4], i4[4];
      _mm_store_si128((__m128i*)c4, cv);
      _mm_store_si128((__m128i*)a4, av);
      _mm_store_si128((__m128i*)i4, iv);
      for (int j = 0; j < 4; ++j) {
        cnt += c4[j];
        any |= a4[j];
        inf |= i4[j];
      }
    }
#endif
    for (; x < w_; ++x) {
      const uint8_t v = g[x] > 0.0f;
      m[x] = v;
      cnt += v;
      any |= gb[x] & 0x7fffffff;
      inf |= (gb[x] & 0x7f800000) == 0x7f800000;
    }
    nv += cnt;
    if (inf) wt_finite = false;
    if (any) {
      int a = 0, b = w_;
      while ((gb[a] & 0x7fffffff) == 0) ++a;
      while ((gb[b - 1] & 0x7fffffff) == 0) --b;
      bx0 = std::min(bx0, a);
      bx1 = std::max(bx1, b);
      by0 = std::min(by0, y);
      by1 = y + 1;
    }
  }
  if (nv == 0) return;
  // Outside the box every weight is 0: a block that leaves a wide enough margin of the
  // grid is filled and decomposed over the box and that margin alone, and added at its
  // place. Every value of the crop that meets a non-zero weight is then the grid's, to
  // the bit: the crop starts at a multiple of 2^levels (and of the fill's 4) so that its
  // levels and its reduced grid are the grid's shifted by whole cells, the margin keeps
  // the crop's own borders out of reach of those values, and the fill's mean over the
  // valid cells sums the same cells in the same order. The grid's sides must be
  // multiples of 4 (the fill's averages then take 4 x 4 whole cells) and both the grid
  // and the crop at least 32 cells (the fill reduces both). A colour that is not finite
  // or a weight that is not finite anywhere takes the whole grid.
  cv::Rect crop(0, 0, w_, h_);
  const int align = std::max(4, 1 << std::min<size_t>(L_, 12));
  // Along a row the library's filters take whole vectors from the row's start and finish
  // the row one cell at a time, and the two can round differently: a crop that ends
  // where the row does starts 16 cells of the coarsest level in, so that each of its
  // cells falls where it falls in the grid's row. (Rows and columns of the crop
  // elsewhere keep that end out of reach.)
  const int row_end_align = 16 << std::min<size_t>(L_, 12);
  const int blur_r = (cvRound(6.0 / 4 * 4 * 2 + 1) | 1) / 2;
  if (wt_finite && nv != (long long)h_ * w_ && h_ % 4 == 0 && w_ % 4 == 0 &&
      std::min(h_, w_) >= 32 && L_ <= 12) {
    const auto [x0, x1] = reach(w_, bx0, bx1, L_, blur_r, align, row_end_align);
    const auto [y0, y1] = reach(h_, by0, by1, L_, blur_r, align, align);
    const cv::Rect c(x0, y0, x1 - x0, y1 - y0);
    if (std::min(c.width, c.height) >= 32 && (double)c.area() <= 0.95 * h_ * w_ && bounded(img))
      crop = c;
  }
  const bool whole = crop.width == w_ && crop.height == h_;
  // The block where every cell is valid is its own fill.
  const cv::Mat* base = &img;
  const cv::Mat* wbase = &wt;
  if (!whole || nv != (long long)h_ * w_) {
    filled_ = grid_in(filled_buf_, crop.height, crop.width, CV_32FC3);
    fill_gaps(img(crop), valid_(crop), filled_, fs_, 6.0, 4);
    base = &filled_;
  }
  if (!whole) {
    wcrop_ = grid_in(wcrop_buf_, crop.height, crop.width, CV_32F);
    wt(crop).copyTo(wcrop_);
    wbase = &wcrop_;
  }
  // Level by level: each level's grids are kept for the next block.
  for (size_t k = 0; k <= L_; ++k) {
    const cv::Mat& gp = k == 0 ? *base : gp_[k];
    const cv::Mat& gw = k == 0 ? *wbase : gw_[k];
    const bool band = k < L_;
    if (band) {
      const int nr = (gp.rows + 1) / 2, nc = (gp.cols + 1) / 2;
      gp_[k + 1] = grid_in(gp_buf_[k + 1], nr, nc, CV_32FC3);
      gw_[k + 1] = grid_in(gw_buf_[k + 1], nr, nc, CV_32F);
      up_[k] = grid_in(up_buf_[k], gp.rows, gp.cols, CV_32FC3);
      cv::pyrDown(gp, gp_[k + 1]);
      cv::pyrDown(gw, gw_[k + 1]);
      cv::pyrUp(gp_[k + 1], up_[k], gp.size());
    }
    if (num_[k].empty()) {
      // the level's size: the grid halved k times, rounding up
      int lh = h_, lw = w_;
      for (size_t j = 0; j < k; ++j) {
        lh = (lh + 1) / 2;
        lw = (lw + 1) / 2;
      }
      num_[k] = cv::Mat::zeros(lh, lw, CV_32FC3);
      den_[k] = cv::Mat::zeros(lh, lw, CV_32F);
    }
    // The band (the level less its upsampled next level; the coarsest level itself) is
    // formed cell by cell as it is added.
    accumulate(gp, band ? &up_[k] : nullptr, gw, num_[k], den_[k], crop.x >> k, crop.y >> k);
  }
}

std::pair<cv::Mat, cv::Mat> MultibandBlend::result() const {
  if (num_[0].empty()) return {cv::Mat::zeros(h_, w_, CV_32FC3), cv::Mat::zeros(h_, w_, CV_8U)};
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
