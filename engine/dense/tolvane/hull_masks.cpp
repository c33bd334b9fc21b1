// Object silhouettes by comparing photographs through the floor plane: where a pixel
// shows the floor, the floor's homography carries it onto the same texture in the other
// photographs; where it shows the object, parallax breaks the match.
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/errors.hpp"
#include "dense/tolvane/hull.hpp"
#include "dense/tolvane/views.hpp"

namespace velmora::tolvane {

namespace {

// Greying comes before widening to float, and no scale is applied, so 8-bit photographs keep
// values from 0 to 255; std_thr is compared on that same scale.
cv::Mat grey_f32(const cv::Mat& bgr) {
  cv::Mat g, f;
  cv::cvtColor(bgr, g, cv::COLOR_BGR2GRAY);
  g.convertTo(f, CV_32F);
  return f;
}

}  // namespace

// Intersects the pixel rays of a view with the plane n·p = h, projects the floor points into
// source views and scores the match by normalised cross-correlation over win × win windows. A
// pixel counts as object (1) unless the floor is positively confirmed (0), so areas that are
// textureless or that no source can judge stay in the mask handed to object_blob. Entries of the
// result follow the order of views.
Masks floor_masks(const Views& views, const Vec3& n, double h, const MaskOptions& opt,
                  const Progress& progress) {
  const int win = opt.win;
  auto box = [win](const cv::Mat& a) {
    cv::Mat o;
    cv::boxFilter(a, o, -1, cv::Size(win, win));  // normalised, reflect-101 border
    return o;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // The grey of every view, made once: a view is a source of several references.
  std::vector<cv::Mat> greys;
  greys.reserve(views.size());
  for (const auto& [key, v] : views) greys.push_back(grey_f32(v.bgr));

  Masks out;
  out.reserve(views.size());
  for (size_t k = 0; k < views.size(); ++k) {
    const int r = views[k].first;
    const sorvil::View& vr = views[k].second;
    const int W = vr.w, H = vr.h;
    const cv::Mat& gr = greys[k];
    const cv::Mat mr = box(gr), mrr = box(gr.mul(gr));
    cv::Mat std_r(H, W, CV_32F);
    for (int y = 0; y < H; ++y) {
      const float* a = mr.ptr<float>(y);
      const float* b = mrr.ptr<float>(y);
      float* s = std_r.ptr<float>(y);
      // Variance is the mean of squares minus the square of the mean. On flat patches rounding can
      // push it just below zero, and the clamp keeps the root from giving NaN.
      for (int x = 0; x < W; ++x) s[x] = std::sqrt(std::max(b[x] - a[x] * a[x], 0.f));
    }

    // Floor point of every pixel's ray, in double.
    const Eigen::Matrix3d& R = vr.Rcw();
    const Vec3 C = vr.C();
    const double nC = n.dot(C);
    const size_t np = (size_t)W * H;
    std::vector<double> P(np * 3);
    std::vector<uint8_t> okp(np);
    for (int y = 0; y < H; ++y)
      for (int x = 0; x < W; ++x) {
        // The direction has camera z = 1, so t is a depth along the optical axis. With n = (0, 0,
        // 1), h = 0, a camera at height 2 and den = -0.5, t is 4.
        const Vec3 d((x - vr.cx()) / vr.fx(), (y - vr.cy()) / vr.fy(), 1.0);
        const Vec3 dir = R * d;
        const double den = n.dot(dir);
        const double t = (h - nC) / den;
        const size_t q = (size_t)y * W + x;
        const Vec3 p = C + t * dir;
        P[3 * q] = p[0];
        P[3 * q + 1] = p[1];
        P[3 * q + 2] = p[2];
        // A ray parallel to the floor makes t infinite or NaN, and a floor behind the camera makes
        // it negative.
        okp[q] = std::isfinite(t) && t > 0;
      }

    const std::vector<int> srcs = pick_sources(views, r, 4, 4.0, 70.0);
    if (srcs.empty())
      throw ValueError("Ảnh " + std::to_string(r) +
                       " không có ảnh nào khác đủ lệch hướng để so mặt nền (cần ít nhất một).");
    std::vector<cv::Mat> scores;
    for (int j : srcs) {
      size_t sk = 0;
      while (views[sk].first != j) ++sk;
      const sorvil::View& vs = views[sk].second;
      const Eigen::Matrix3d& Rs = vs.Rcw();
      const Vec3 Cs = vs.C();
      cv::Mat mx(H, W, CV_32F), my(H, W, CV_32F);
      std::vector<uint8_t> inb(np);
      for (size_t q = 0; q < np; ++q) {
        const Vec3 p(P[3 * q], P[3 * q + 1], P[3 * q + 2]);
        const Vec3 xs = Rs.transpose() * (p - Cs);
        const double us = vs.fx() * xs[0] / xs[2] + vs.cx();
        const double vv = vs.fy() * xs[1] / xs[2] + vs.cy();
        // NaN coordinates fail these comparisons and are rejected too. The margin of win pixels
        // keeps the sampled point away from the edge of the source photograph.
        const bool ok = okp[q] && xs[2] > 0.5 && us > win && vv > win && us < vs.w - win &&
                        vv < vs.h - win;
        inb[q] = ok;
        mx.ptr<float>()[q] = ok ? (float)us : -1.f;
        my.ptr<float>()[q] = ok ? (float)vv : -1.f;
      }
      cv::Mat gw;
      cv::remap(greys[sk], gw, mx, my, cv::INTER_LINEAR, cv::BORDER_CONSTANT, cv::Scalar(0));
      const cv::Mat mw = box(gw), mrw = box(gr.mul(gw)), mww = box(gw.mul(gw));
      cv::Mat ncc(H, W, CV_32F);
      for (size_t q = 0; q < np; ++q) {
        if (!inb[q]) {
          ncc.ptr<float>()[q] = nan;
          continue;
        }
        const float a = mr.ptr<float>()[q], b = mw.ptr<float>()[q];
        const float cov = mrw.ptr<float>()[q] - a * b;
        const float vr_ = std::max(mrr.ptr<float>()[q] - a * a, 0.f);
        const float vw_ = std::max(mww.ptr<float>()[q] - b * b, 0.f);
        // The 0.001 keeps the quotient finite when a window has no contrast.
        ncc.ptr<float>()[q] = cov / std::sqrt(vr_ * vw_ + 0.001f);
      }
      scores.push_back(ncc);
    }

    // The mean of the two best scores (unusable ones rank as -2), NaN where none is usable.
    const size_t m = scores.size();
    cv::Mat obj(H, W, CV_8U);
    std::vector<float> s(m);
    const float thr = (float)opt.ncc_thr, sthr = (float)opt.std_thr;
    for (size_t q = 0; q < np; ++q) {
      bool any = false;
      for (size_t i = 0; i < m; ++i) {
        const float x = scores[i].ptr<float>()[q];
        any = any || !std::isnan(x);
        s[i] = std::isnan(x) ? -2.f : x;
      }
      float sc = nan;
      if (any) {
        if (m == 1) {
          sc = s[0];
        } else {
          // With two or more sources, one good score is not enough: 0.9 and the filler -2 average
          // to -0.55, far below the default threshold of 0.5.
          std::partial_sort(s.begin(), s.begin() + 2, s.end(), std::greater<float>());
          sc = (s[0] + s[1]) / 2.f;
        }
      }
      // A NaN score compares false, so a pixel without a usable source becomes object. The spread
      // test refuses correlations measured on nearly uniform patches.
      const bool floor = sc > thr && std_r.ptr<float>()[q] > sthr;
      obj.ptr<uint8_t>()[q] = floor ? 0 : 1;
    }
    // Closing fills small gaps in the object, such as stray floor matches inside the silhouette.
    cv::morphologyEx(obj, obj, cv::MORPH_CLOSE,
                     cv::getStructuringElement(cv::MORPH_ELLIPSE, cv::Size(7, 7)));
    out.emplace_back(r, object_blob(obj, vr));
    if ((k + 1) % 4 == 0)
      report(progress, "  Mặt nạ vật thể " + std::to_string(k + 1) + "/" +
                           std::to_string(views.size()));
  }
  return out;
}

}  // namespace velmora::tolvane
