#include "photo/cressin/keep_mask.hpp"

#include <algorithm>
#include <cfenv>
#include <cmath>
#include <string>

#include <opencv2/imgproc.hpp>

#include "base/errors.hpp"
#include "photo/cressin/settings.hpp"

namespace velmora::cressin {

long long round_half_even(double x) {
  double r = std::nearbyint(x);  // the default rounding mode: to nearest, ties to even
  if (std::fabs(x - std::trunc(x)) == 0.5) r = 2.0 * std::round(x / 2.0);
  return (long long)r;
}

namespace {

const cv::Mat& entry(const std::map<int, cv::Mat>& frac, int t) {
  auto it = frac.find(t);
  if (it == frac.end()) throw KeyError(std::to_string(t));
  return it->second;
}

// Blocks whose share is at least one half, 0/1 as 8-bit.
cv::Mat half_or_more(const cv::Mat& share) {
  cv::Mat d;
  share.convertTo(d, CV_64F);
  cv::Mat m = d >= 0.5;  // 0 / 255
  return m / 255;
}

cv::Mat ellipse(int r) {
  return cv::getStructuringElement(cv::MORPH_ELLIPSE, cv::Size(2 * r + 1, 2 * r + 1));
}

// Runs `op` on `m` surrounded by a zero border `pad` blocks wide, so that the outside of
// the grid counts as empty.
template <class Op>
cv::Mat on_zero_border(const cv::Mat& m, int pad, Op op) {
  cv::Mat big;
  cv::copyMakeBorder(m, big, pad, pad, pad, pad, cv::BORDER_CONSTANT, cv::Scalar(0));
  cv::Mat out;
  op(big, out);
  return out(cv::Rect(pad, pad, m.cols, m.rows)).clone();
}

}  // namespace

KeepMask mask_from_frac(const std::map<int, cv::Mat>& frac, double bm, long long min_cov,
                        double shrink_m, double smooth_m, bool strict) {
  const cv::Mat& f1 = entry(frac, 1);
  const int gh = f1.rows, gw = f1.cols;
  for (const auto& [t, f] : frac)
    if (f.rows != gh || f.cols != gw || f.channels() != 1)
      throw ValueError("share grids differ in shape");
  const cv::Mat any_cov = half_or_more(f1);
  const long long a1 = std::max<long long>(cv::countNonZero(any_cov), 1);

  int use = 1;
  for (int t : THRESHOLDS) {
    if (t > min_cov) continue;
    bool take = strict && t == min_cov;
    if (!take) take = double(cv::countNonZero(half_or_more(entry(frac, t)))) >= 0.5 * double(a1);
    if (take) {
      use = t;
      break;
    }
  }

  cv::Mat m = half_or_more(entry(frac, use));  // CV_8U 0/1

  // Islands smaller than 2 % of the largest kept region go (regions join diagonally).
  {
    cv::Mat labels, stats, cents;
    int nl = cv::connectedComponentsWithStats(m, labels, stats, cents, 8, CV_32S);
    if (nl > 1) {
      int big = 0;
      for (int i = 1; i < nl; ++i) big = std::max(big, stats.at<int>(i, cv::CC_STAT_AREA));
      std::vector<uchar> keep(nl, 0);
      for (int i = 1; i < nl; ++i)
        keep[i] = double(stats.at<int>(i, cv::CC_STAT_AREA)) >= 0.02 * big;
      for (int y = 0; y < gh; ++y) {
        const int* l = labels.ptr<int>(y);
        uchar* p = m.ptr<uchar>(y);
        for (int x = 0; x < gw; ++x) p[x] = keep[l[x]];
      }
    }
  }

  // Holes that touch no outer row or column are filled (holes join only side by side).
  {
    cv::Mat inv = 1 - m;
    cv::Mat labels, stats, cents;
    int nl = cv::connectedComponentsWithStats(inv, labels, stats, cents, 4, CV_32S);
    std::vector<uchar> fill(std::max(nl, 1), 0);
    bool any = false;
    for (int i = 1; i < nl; ++i) {
      int x = stats.at<int>(i, cv::CC_STAT_LEFT), y = stats.at<int>(i, cv::CC_STAT_TOP);
      int w = stats.at<int>(i, cv::CC_STAT_WIDTH), h = stats.at<int>(i, cv::CC_STAT_HEIGHT);
      if (x > 0 && y > 0 && x + w < gw && y + h < gh) fill[i] = 1, any = true;
    }
    if (any)
      for (int y = 0; y < gh; ++y) {
        const int* l = labels.ptr<int>(y);
        uchar* p = m.ptr<uchar>(y);
        for (int x = 0; x < gw; ++x)
          if (fill[l[x]]) p[x] = 1;
      }
  }

  const long long rs = round_half_even(smooth_m / bm);
  if (rs >= 1) {
    cv::Mat se = ellipse(int(rs));
    m = on_zero_border(m, int(rs + 1), [&](const cv::Mat& in, cv::Mat& out) {
      cv::morphologyEx(in, out, cv::MORPH_OPEN, se);
    });
  }

  const long long rd = round_half_even(shrink_m / bm);
  cv::Mat mf;
  m.convertTo(mf, CV_32F);
  if (rd >= 1) {
    cv::Mat se = ellipse(int(rd));
    mf = on_zero_border(mf, int(rd + 1),
                        [&](const cv::Mat& in, cv::Mat& out) { cv::erode(in, out, se); });
  }

  cv::Mat soft;
  cv::GaussianBlur(mf, soft, cv::Size(0, 0), 0.6);

  // Blocks nearer to 1 than to 0; exactly one half rounds to 0.
  long long S = 0;
  for (int y = 0; y < gh; ++y) {
    const float* p = soft.ptr<float>(y);
    for (int x = 0; x < gw; ++x) S += round_half_even(double(p[x]));
  }
  KeepMask out;
  out.mf = soft;
  out.use = use;
  out.lost = 1.0 - double(S) / double(a1);
  return out;
}

}  // namespace velmora::cressin
