#include "base/remap8.hpp"

#include <immintrin.h>

#include <opencv2/core/utility.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>

namespace velmora {

namespace {

// The 2 x 2 weights of sub-pixel index a = 32 fy + fx, two 16-bit weights in each 32-bit
// word: [2 a] = w00 | w01 << 16 (upper row), [2 a + 1] = w10 | w11 << 16 (lower row). They
// sum to 32768; OpenCV saturates the whole-pixel weight to 32767 and gives the missing unit
// to the lower right sample, which is kept here.
struct WeightTable {
  std::int32_t w[2048];
  constexpr WeightTable() : w() {
    for (int fy = 0; fy < 32; ++fy)
      for (int fx = 0; fx < 32; ++fx) {
        const int a = fy * 32 + fx;
        int w00 = (32 - fy) * (32 - fx) * 32, w01 = (32 - fy) * fx * 32;
        int w10 = fy * (32 - fx) * 32, w11 = fy * fx * 32;
        if (a == 0) w00 = 32767, w11 = 1;
        w[2 * a] = (std::int32_t)((std::uint32_t)w00 | ((std::uint32_t)w01 << 16));
        w[2 * a + 1] = (std::int32_t)((std::uint32_t)w10 | ((std::uint32_t)w11 << 16));
      }
  }
};
constexpr WeightTable kTab;

inline int weight(int a, int k) {
  const std::uint32_t v = (std::uint32_t)kTab.w[2 * a + (k >> 1)];
  return (int)((k & 1) ? v >> 16 : v & 0xFFFFu);
}

struct Src {
  const std::uint8_t* data;
  std::size_t step;
  int W, H;
};

// round(32 p) as the processor's conversion gives it: ties to even, INT_MIN when out of range.
inline int fixed_of(float p) { return _mm_cvtss_si32(_mm_set_ss(p * 32.0f)); }
inline int whole_of(int q) { return std::clamp(q >> 5, (int)SHRT_MIN, (int)SHRT_MAX); }

// One output pixel at integer position (sx, sy) with sub-pixel index a; samples outside the
// source are 0.
inline void pixel(const Src& s, int sx, int sy, int a, std::uint8_t* D) {
  if (sx >= s.W || sx < -1 || sy >= s.H || sy < -1) {
    D[0] = D[1] = D[2] = 0;
    return;
  }
  const int w0 = weight(a, 0), w1 = weight(a, 1), w2 = weight(a, 2), w3 = weight(a, 3);
  const bool x0 = sx >= 0, x1 = sx + 1 < s.W, y0 = sy >= 0, y1 = sy + 1 < s.H;
  const std::uint8_t* r0 = y0 ? s.data + (std::size_t)sy * s.step : nullptr;
  const std::uint8_t* r1 = y1 ? s.data + (std::size_t)(sy + 1) * s.step : nullptr;
  for (int k = 0; k < 3; ++k) {
    const int v0 = x0 && y0 ? r0[sx * 3 + k] : 0;
    const int v1 = x1 && y0 ? r0[sx * 3 + 3 + k] : 0;
    const int v2 = x0 && y1 ? r1[sx * 3 + k] : 0;
    const int v3 = x1 && y1 ? r1[sx * 3 + 3 + k] : 0;
    D[k] = (std::uint8_t)((v0 * w0 + v1 * w1 + v2 * w2 + v3 * w3 + (1 << 14)) >> 15);
  }
}

// One row of n pixels. Float maps: mx, my; fixed maps: xy (pairs) and fa.
void row_plain(const Src& s, const float* mx, const float* my, const short* xy,
               const std::uint16_t* fa, int n, std::uint8_t* D) {
  for (int i = 0; i < n; ++i, D += 3) {
    if (mx) {
      const int qx = fixed_of(mx[i]), qy = fixed_of(my[i]);
      pixel(s, whole_of(qx), whole_of(qy), ((qy & 31) << 5) | (qx & 31), D);
    } else {
      pixel(s, xy[2 * i], xy[2 * i + 1], fa[i] & 1023, D);
    }
  }
}

// Word p in the lower half, q in the upper, as permutation indices.
__attribute__((target("avx2"))) inline __m256i halves(int p, int q) {
  return _mm256_setr_epi32(p, p, p, p, q, q, q, q);
}
__attribute__((target("avx2"))) inline __m256i rounded(__m256i t, __m256i half) {
  return _mm256_srli_epi32(_mm256_add_epi32(t, half), 10);
}

// The 8 bytes at base + o[k] as 64-bit word k, k = 0 .. 3.
__attribute__((target("avx2"))) inline __m256i four_pixels(const std::uint8_t* base, const int* o) {
  auto two = [](const std::uint8_t* p, const std::uint8_t* q) {
    const __m128d lo = _mm_castsi128_pd(_mm_loadl_epi64((const __m128i*)p));
    return _mm_castpd_si128(_mm_loadh_pd(lo, (const double*)q));
  };
  return _mm256_inserti128_si256(_mm256_castsi128_si256(two(base + o[0], base + o[1])),
                                 two(base + o[2], base + o[3]), 1);
}

// Eight pixels whose 2 x 2 neighbourhoods lie inside the source and leave one more column
// readable to the right (each pixel's two rows are read as 8 bytes).
//
// The weights of sub-pixel index (fx, fy) are 32·(32 − fy)·(32 − fx), 32·(32 − fy)·fx,
// 32·fy·(32 − fx) and 32·fy·fx, so the rounded sum (Σ w p + 2^14) >> 15 equals
// ((32 − fy)·h0 + fy·h1 + 2^9) >> 10 with the row blends h = (32 − fx)·p0 + fx·p1, exactly
// (the whole-pixel index, whose weights OpenCV makes 32767 and 1, gives p00 both ways).
__attribute__((target("avx2"))) inline void eight_inside(const Src& s, __m256i sx, __m256i sy,
                                                         __m256i a, std::uint8_t* D) {
  const __m256i off = _mm256_add_epi32(_mm256_mullo_epi32(sy, _mm256_set1_epi32((int)s.step)),
                                       _mm256_add_epi32(sx, _mm256_add_epi32(sx, sx)));
  alignas(32) int o[8];
  _mm256_store_si256((__m256i*)o, off);
  // [B0 G0 R0 B1 G1 R1 . .] a pixel and row → [B0 B1 G0 G1 R0 R1 0 0].
  const __m256i pairs = _mm256_setr_epi8(0, 3, 1, 4, 2, 5, -1, -1, 8, 11, 9, 12, 10, 13, -1, -1, 0,
                                         3, 1, 4, 2, 5, -1, -1, 8, 11, 9, 12, 10, 13, -1, -1);
  const std::uint8_t* up = s.data;
  const std::uint8_t* dn = s.data + s.step;
  const __m256i u0 = _mm256_shuffle_epi8(four_pixels(up, o), pairs);
  const __m256i u1 = _mm256_shuffle_epi8(four_pixels(up, o + 4), pairs);
  const __m256i d0 = _mm256_shuffle_epi8(four_pixels(dn, o), pairs);
  const __m256i d1 = _mm256_shuffle_epi8(four_pixels(dn, o + 4), pairs);
  const __m256i c32 = _mm256_set1_epi32(32);
  const __m256i fx = _mm256_and_si256(a, _mm256_set1_epi32(31)), fy = _mm256_srli_epi32(a, 5);
  // Bytes (32 − fx, fx) repeated over each pixel's 64 bits, pixels 0-3 and 4-7.
  const __m256i wx = _mm256_or_si256(_mm256_sub_epi32(c32, fx), _mm256_slli_epi32(fx, 8));
  const __m256i rep = _mm256_setr_epi8(0, 1, 0, 1, 0, 1, 0, 1, 8, 9, 8, 9, 8, 9, 8, 9, 0, 1, 0, 1,
                                       0, 1, 0, 1, 8, 9, 8, 9, 8, 9, 8, 9);
  const __m256i wx0 = _mm256_shuffle_epi8(_mm256_cvtepu32_epi64(_mm256_castsi256_si128(wx)), rep);
  const __m256i wx1 =
      _mm256_shuffle_epi8(_mm256_cvtepu32_epi64(_mm256_extracti128_si256(wx, 1)), rep);
  // Row blends, 16 bits a channel: [h.B h.G h.R 0] a pixel.
  const __m256i hu0 = _mm256_maddubs_epi16(u0, wx0), hu1 = _mm256_maddubs_epi16(u1, wx1);
  const __m256i hd0 = _mm256_maddubs_epi16(d0, wx0), hd1 = _mm256_maddubs_epi16(d1, wx1);
  // Words (32 − fy, fy); after the interleave of upper and lower blends each 128-bit half
  // holds one pixel: pixels 0, 2 (lo) and 1, 3 (hi) of each four.
  const __m256i wy = _mm256_or_si256(_mm256_sub_epi32(c32, fy), _mm256_slli_epi32(fy, 16));
  const __m256i half = _mm256_set1_epi32(1 << 9);
  const __m256i s0 = _mm256_madd_epi16(_mm256_unpacklo_epi16(hu0, hd0),
                                       _mm256_permutevar8x32_epi32(wy, halves(0, 2)));
  const __m256i s1 = _mm256_madd_epi16(_mm256_unpackhi_epi16(hu0, hd0),
                                       _mm256_permutevar8x32_epi32(wy, halves(1, 3)));
  const __m256i s2 = _mm256_madd_epi16(_mm256_unpacklo_epi16(hu1, hd1),
                                       _mm256_permutevar8x32_epi32(wy, halves(4, 6)));
  const __m256i s3 = _mm256_madd_epi16(_mm256_unpackhi_epi16(hu1, hd1),
                                       _mm256_permutevar8x32_epi32(wy, halves(5, 7)));
  // Halves [p0 p1 p4 p5 | p2 p3 p6 p7] of 4 bytes each, put in order, then 3 bytes a pixel.
  const __m256i b = _mm256_packus_epi16(_mm256_packus_epi32(rounded(s0, half), rounded(s1, half)),
                                        _mm256_packus_epi32(rounded(s2, half), rounded(s3, half)));
  const __m256i pk =
      _mm256_shuffle_epi8(_mm256_permute4x64_epi64(b, 0xD8),
                          _mm256_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1,
                                           0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1));
  const __m128i lo = _mm256_castsi256_si128(pk), hi = _mm256_extracti128_si256(pk, 1);
  // The first store's last 4 bytes are written again by the second; nothing past 24 bytes.
  _mm_storeu_si128((__m128i*)D, lo);
  _mm_storel_epi64((__m128i*)(D + 12), hi);
  const int last = _mm_extract_epi32(hi, 2);
  std::memcpy(D + 20, &last, 4);
}

__attribute__((target("avx2"))) void row_avx2(const Src& s, const float* mx, const float* my,
                                              const short* xy, const std::uint16_t* fa, int n,
                                              std::uint8_t* D) {
  // The fast path needs sx in 0 .. W − 3 and sy in 0 .. H − 2 (none when the source is
  // smaller than 3 x 2): the 8 bytes read from the lower row's sx then end inside it.
  const __m256i xlim = _mm256_set1_epi32(s.W - 2), ylim = _mm256_set1_epi32(s.H - 1);
  const __m256i neg = _mm256_set1_epi32(-1);
  const __m256i f31 = _mm256_set1_epi32(31);
  const __m256i smin = _mm256_set1_epi32(SHRT_MIN), smax = _mm256_set1_epi32(SHRT_MAX);
  const __m256 s32 = _mm256_set1_ps(32.0f);
  int i = 0;
  alignas(32) int lx[8], ly[8], la[8];
  for (; i + 8 <= n; i += 8, D += 24) {
    __m256i sx, sy, a;
    if (mx) {
      const __m256i qx = _mm256_cvtps_epi32(_mm256_mul_ps(_mm256_loadu_ps(mx + i), s32));
      const __m256i qy = _mm256_cvtps_epi32(_mm256_mul_ps(_mm256_loadu_ps(my + i), s32));
      sx = _mm256_min_epi32(_mm256_max_epi32(_mm256_srai_epi32(qx, 5), smin), smax);
      sy = _mm256_min_epi32(_mm256_max_epi32(_mm256_srai_epi32(qy, 5), smin), smax);
      a = _mm256_or_si256(_mm256_slli_epi32(_mm256_and_si256(qy, f31), 5),
                          _mm256_and_si256(qx, f31));
    } else {
      const __m256i p = _mm256_loadu_si256((const __m256i*)(xy + 2 * i));
      sx = _mm256_srai_epi32(_mm256_slli_epi32(p, 16), 16);
      sy = _mm256_srai_epi32(p, 16);
      a = _mm256_and_si256(_mm256_cvtepu16_epi32(_mm_loadu_si128((const __m128i*)(fa + i))),
                           _mm256_set1_epi32(1023));
    }
    const __m256i in = _mm256_and_si256(
        _mm256_and_si256(_mm256_cmpgt_epi32(sx, neg), _mm256_cmpgt_epi32(xlim, sx)),
        _mm256_and_si256(_mm256_cmpgt_epi32(sy, neg), _mm256_cmpgt_epi32(ylim, sy)));
    if (_mm256_movemask_epi8(in) == -1) {
      eight_inside(s, sx, sy, a, D);
      continue;
    }
    // Wholly outside: sx < −1 or sx >= W, or the same of sy.
    const __m256i out = _mm256_or_si256(
        _mm256_or_si256(_mm256_cmpgt_epi32(neg, _mm256_add_epi32(sx, _mm256_set1_epi32(1))),
                        _mm256_cmpgt_epi32(sx, _mm256_set1_epi32(s.W - 1))),
        _mm256_or_si256(_mm256_cmpgt_epi32(neg, _mm256_add_epi32(sy, _mm256_set1_epi32(1))),
                        _mm256_cmpgt_epi32(sy, _mm256_set1_epi32(s.H - 1))));
    if (_mm256_movemask_epi8(out) == -1) {
      std::memset(D, 0, 24);
    } else {
      _mm256_store_si256((__m256i*)lx, sx);
      _mm256_store_si256((__m256i*)ly, sy);
      _mm256_store_si256((__m256i*)la, a);
      for (int j = 0; j < 8; ++j) pixel(s, lx[j], ly[j], la[j], D + 3 * j);
    }
  }
  if (i < n)
    row_plain(s, mx ? mx + i : nullptr, my ? my + i : nullptr, xy ? xy + 2 * i : nullptr,
              fa ? fa + i : nullptr, n - i, D);
}

}  // namespace

bool remap_use_avx2() {
  static const bool yes = __builtin_cpu_supports("avx2");
  return yes;
}

void remap_linear(const cv::Mat& src, cv::Mat& dst, const cv::Mat& map1, const cv::Mat& map2,
                  bool threads, bool avx2) {
  const bool floats = map1.type() == CV_32FC1 && map2.type() == CV_32FC1;
  const bool fixed = map1.type() == CV_16SC2 && map2.type() == CV_16UC1;
  // Offsets into the source are 32-bit in the vector path.
  const bool small = (double)src.step[0] * (double)src.rows + 64.0 < (double)INT_MAX;
  // Without AVX2 OpenCV's own loop is the faster one; the portable loop here is what the
  // vector path leans on for its partial neighbourhoods and row ends.
  const bool vec = avx2 && remap_use_avx2();
  if (src.type() != CV_8UC3 || src.empty() || map1.empty() || !(floats || fixed) ||
      map1.size() != map2.size() || src.dims > 2 || !small || (avx2 && !vec)) {
    cv::remap(src, dst, map1, map2, cv::INTER_LINEAR, cv::BORDER_CONSTANT, cv::Scalar::all(0));
    return;
  }
  // The output may not share the source's pixels: read from a copy then.
  cv::Mat in = src;
  if (!dst.empty() && dst.datastart < src.dataend && src.datastart < dst.dataend) in = src.clone();
  dst.create(map1.size(), CV_8UC3);
  const Src s{in.data, in.step[0], in.cols, in.rows};
  // Whole rows: the maps here run along the photograph's rows, and blocks (tried: 128 x 128,
  // 512 x 32) only paid for a map turned well away from them.
  auto rows = [&](const cv::Range& r) {
    for (int y = r.start; y < r.end; ++y) {
      std::uint8_t* D = dst.ptr<std::uint8_t>(y);
      const float *mx = nullptr, *my = nullptr;
      const short* xy = nullptr;
      const std::uint16_t* fa = nullptr;
      if (floats) {
        mx = map1.ptr<float>(y);
        my = map2.ptr<float>(y);
      } else {
        xy = map1.ptr<short>(y);
        fa = map2.ptr<std::uint16_t>(y);
      }
      if (vec)
        row_avx2(s, mx, my, xy, fa, map1.cols, D);
      else
        row_plain(s, mx, my, xy, fa, map1.cols, D);
    }
  };
  if (threads)
    cv::parallel_for_(cv::Range(0, map1.rows), rows, (double)map1.total() / (double)(1 << 16));
  else
    rows(cv::Range(0, map1.rows));
}

}  // namespace velmora
