/*
 * Cuts pixel boxes out of images and softens the borders between charts on finished atlas pages.
 * feather_seams_atlas paints a map of chart labels per page, marks pixels where two labels touch,
 * measures the distance to them and blends towards a blurred copy close by. crop is independent of
 * it and repeats border pixels where a box leaves the image.
 */
#include "dense/texturing/pages.hpp"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cstring>

#include "base/errors.hpp"
#include <cmath>

namespace velmora::texturing {

// Coordinates outside the image are clamped to its nearest row or column: with u0 = -2 and w = 4
// the columns read are 0, 0, 0, 1. An empty box returns before the image is looked at, so only a
// non-empty box needs a non-empty image.
cv::Mat crop(const cv::Mat& img, long long u0, long long v0, long long w, long long h) {
  if (w < 0 || h < 0) throw ValueError("negative dimensions are not allowed");
  cv::Mat out((int)h, (int)w, img.type());
  if (w == 0 || h == 0) return out;
  if (img.rows == 0 || img.cols == 0)
    throw IndexError("cannot crop an empty image");
  const size_t px = img.elemSize();
  std::vector<int> cols((size_t)w);
  for (long long dx = 0; dx < w; ++dx)
    cols[(size_t)dx] = (int)std::clamp(u0 + dx, 0LL, (long long)img.cols - 1);
  const long long c0 = std::clamp(u0, 0LL, (long long)img.cols - 1);
  // When no column needs clamping, a whole row is copied at once; otherwise pixels go one by one
  // through the column table. Rows are clamped either way.
  const bool inside = u0 >= 0 && u0 + w <= img.cols;
  for (long long dy = 0; dy < h; ++dy) {
    const int r = (int)std::clamp(v0 + dy, 0LL, (long long)img.rows - 1);
    const uint8_t* src = img.ptr<uint8_t>(r);
    uint8_t* dst = out.ptr<uint8_t>((int)dy);
    if (inside) {
      std::memcpy(dst, src + (size_t)c0 * px, (size_t)w * px);
    } else {
      for (long long dx = 0; dx < w; ++dx)
        std::memcpy(dst + (size_t)dx * px, src + (size_t)cols[(size_t)dx] * px, px);
    }
  }
  return out;
}

// Returns a flag per page telling whether it was replaced, so a caller can tell which pages
// changed.
std::vector<bool> feather_seams_atlas(std::vector<cv::Mat>& pages, const std::vector<int32_t>& pos,
                                      const std::vector<long long>& gw,
                                      const std::vector<long long>& gh,
                                      const std::vector<int64_t>& glabel, long long ng,
                                      double feather_px) {
  if ((long long)pos.size() < 3 * ng || (long long)gw.size() < ng || (long long)gh.size() < ng ||
      (long long)glabel.size() < ng)
    throw IndexError("the chart arrays are shorter than the number of charts");
  std::vector<bool> replaced(pages.size(), false);
  const float fp = (float)feather_px;
  for (size_t p = 0; p < pages.size(); ++p) {
    const cv::Mat& page = pages[p];
    const int H = page.rows, W = page.cols;
    // Holds the view label, not the chart number, so two touching charts from one photograph make
    // no seam. Pixels outside the charts stay -1.
    cv::Mat lm(H, W, CV_32S, cv::Scalar(-1));
    for (long long g = 0; g < ng; ++g) {
      if (pos[(size_t)(3 * g)] != (int32_t)p) continue;
      const long long x = pos[(size_t)(3 * g + 1)], y = pos[(size_t)(3 * g + 2)];
      const long long x1 = std::min(x + gw[(size_t)g], (long long)W);
      const long long y1 = std::min(y + gh[(size_t)g], (long long)H);
      const int32_t lab = (int32_t)glabel[(size_t)g];
      for (long long r = std::max(y, 0LL); r < y1; ++r) {
        int32_t* row = lm.ptr<int32_t>((int)r);
        for (long long c = std::max(x, 0LL); c < x1; ++c) row[c] = lab;
      }
    }
    cv::Mat notseam(H, W, CV_8U, cv::Scalar(1));
    bool any = false;
    for (int r = 0; r < H; ++r) {
      const int32_t* a = lm.ptr<int32_t>(r);
      const int32_t* b = r + 1 < H ? lm.ptr<int32_t>(r + 1) : nullptr;
      uint8_t* s = notseam.ptr<uint8_t>(r);
      uint8_t* sb = b ? notseam.ptr<uint8_t>(r + 1) : nullptr;
      for (int c = 0; c < W; ++c) {
        // Looking only right and down still meets every neighbouring pair once. A border with
        // unused space is no seam, as both sides need a label.
        if (a[c] < 0) continue;
        if (c + 1 < W && a[c + 1] >= 0 && a[c + 1] != a[c]) {
          s[c] = s[c + 1] = 0;
          any = true;
        }
        if (b && b[c] >= 0 && b[c] != a[c]) {
          s[c] = sb[c] = 0;
          any = true;
        }
      }
    }
    if (!any) continue;
    // The exact distance to the nearest seam pixel matters only below feather_px (the
    // weight is 0 beyond): squared distances over the offsets of that radius around every
    // seam pixel give the same values there as the whole transform, at far less work.
    const int rad = (int)std::ceil(feather_px);
    // One more than the largest squared distance of interest, used as the "not reached" mark. With
    // rad = 3 it is 10: offset (3, 0) gives 9 and is stored, (3, 1) gives 10 and is not.
    const double far = (double)rad * rad + 1.0;
    cv::Mat d2(H, W, CV_64F, cv::Scalar(far));
    for (int r = 0; r < H; ++r) {
      const uint8_t* ns = notseam.ptr<uint8_t>(r);
      for (int c = 0; c < W; ++c) {
        if (ns[c]) continue;
        for (int dy = std::max(-rad, -r); dy <= std::min(rad, H - 1 - r); ++dy) {
          double* row = d2.ptr<double>(r + dy);
          for (int dx = std::max(-rad, -c); dx <= std::min(rad, W - 1 - c); ++dx) {
            const double q = (double)(dx * dx + dy * dy);
            if (q < row[c + dx]) row[c + dx] = q;
          }
        }
      }
    }
    cv::Mat dist(H, W, CV_64F);
    for (int r = 0; r < H; ++r) {
      const double* a = d2.ptr<double>(r);
      double* b = dist.ptr<double>(r);
      // Unreached pixels get a distance above feather_px, so their weight below is clamped to 0.
      for (int c = 0; c < W; ++c) b[c] = a[c] >= far ? (double)rad + 1.0 : std::sqrt(a[c]);
    }
    cv::Mat src;
    page.convertTo(src, CV_32F);
    cv::Mat blurred;
    // With a zero kernel size OpenCV derives the size from the sigma. The blur sees the whole
    // page, unused space included.
    cv::GaussianBlur(src, blurred, cv::Size(0, 0), feather_px / 2.0, feather_px / 2.0);
    // Blending writes to a copy, so any other cv::Mat sharing the old page's pixels is unaffected.
    cv::Mat out = page.clone();
    const int ch = page.channels();
    for (int r = 0; r < H; ++r) {
      const double* d = dist.ptr<double>(r);
      const int32_t* l = lm.ptr<int32_t>(r);
      const float* s = src.ptr<float>(r);
      const float* bl = blurred.ptr<float>(r);
      uint8_t* o = out.ptr<uint8_t>(r);
      for (int c = 0; c < W; ++c) {
        // The weight falls linearly from 1 on the seam to 0 at feather_px: with feather_px = 4, a
        // distance of 1 gives 0.75, so three quarters of the result come from the blurred page.
        float w = 1.0f - (float)d[c] / fp;
        w = std::min(std::max(w, 0.0f), 1.0f);
        // Weight 0 keeps the page's value exactly: nothing to blend.
        if (l[c] < 0 || w == 0.0f) continue;
        const float iw = 1.0f - w;
        for (int k = 0; k < ch; ++k) {
          const size_t e = (size_t)c * ch + k;
          const float v = s[e] * iw + bl[e] * w;
          // The cast cuts off the fraction, so 127.9 is stored as 127. Clamping first keeps the
          // value within a byte.
          o[e] = (uint8_t)std::min(std::max(v, 0.0f), 255.0f);
        }
      }
    }
    // `page` refers to this same element, so the swap has to come after its last use.
    pages[p] = out;
    replaced[p] = true;
  }
  return replaced;
}

}  // namespace velmora::texturing
