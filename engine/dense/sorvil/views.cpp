/*
 * Turns decoded photographs into working views. Each image becomes a normalised int16 grey picture
 * and, if asked for, a texture mask, while its camera is rescaled to the decoded size. The batch
 * loader decodes and converts one photograph at a time, skips those that come back empty and keeps
 * one view per index.
 */
#include "dense/sorvil/views.hpp"

#include <opencv2/imgproc.hpp>

#include "base/errors.hpp"
#include "photo/lumarch/dense/gray.hpp"

namespace velmora::sorvil {

cv::Mat working_gray(const cv::Mat& bgr, double scale, double tex_threshold, cv::Mat* tex) {
  if (bgr.empty() || bgr.type() != CV_8UC3)
    throw ValueError("a working view needs a uint8 colour image (h, w, 3)");
  cv::Mat g8, a;
  cv::cvtColor(bgr, g8, cv::COLOR_BGR2GRAY);
  g8.convertTo(a, CV_32F);
  lumarch::GrayScratch w;
  cv::Mat g = lumarch::normalise_gray(a, w);
  const float sc = (float)scale;
  cv::Mat out(g.size(), CV_16S);
  for (int r = 0; r < g.rows; ++r) {
    const float* gr = g.ptr<float>(r);
    int16_t* o = out.ptr<int16_t>(r);
    for (int c = 0; c < g.cols; ++c) {
      float v = gr[c] * sc;
      // Clipped before rounding: the same as rounding then clipping at whole bounds.
      v = std::min(32767.0f, std::max(-32767.0f, v));
      o[c] = (int16_t)std::nearbyint(v);
    }
  }
  if (tex) {
    tex->release();
    if (tex_threshold > 0) {
      cv::Mat b1;
      cv::GaussianBlur(a, b1, cv::Size(0, 0), 1.0, 1.0);
      // w.mu is the local mean left behind by normalise_gray, so the mask can only be made after
      // that call.
      cv::Mat d = cv::abs(b1 - w.mu);
      cv::Mat m = d > tex_threshold;  // strictly above; 255 where true
      *tex = m / 255;
    }
  }
  return out;
}

View make_view(int i, cv::Mat bgr, const scene::Camera& cam, const Settings& s, Reduce reduce) {
  View v;
  v.i = i;
  const double sc = (double)bgr.cols / cam.width;
  // For a width of 4000 decoded at 2000, a principal point of 1999.5 becomes 999.5 when centred
  // and 999.75 when plain.
  const double half = reduce == Reduce::centred ? 0.5 : 0.0;
  v.set_camera(bgr.cols, bgr.rows, cam.f * sc, cam.f * sc, (cam.cx() + half) * sc - half,
               (cam.cy() + half) * sc - half, cam.R, cam.C);
  v.cam.path = cam.path;
  // The grey image is made before bgr is moved into the view, as the move leaves bgr unusable
  // here.
  v.gray = working_gray(bgr, s.SCALE, s.TEX_THRESHOLD, &v.tex_mask);
  v.bgr = std::move(bgr);
  return v;
}

std::vector<std::pair<int, View>> load_views(
    const std::vector<long long>& indices, const std::function<cv::Mat(int)>& decode,
    const std::function<scene::Camera(int)>& camera, const Settings& s,
    const std::function<void(const std::string&)>& progress) {
  std::vector<std::pair<int, View>> out;
  const size_t total = indices.size();
  for (size_t n = 0; n < total; ++n) {
    const int i = (int)indices[n];
    cv::Mat img = decode(i);
    if (img.empty()) continue;
    View v = make_view(i, std::move(img), camera(i), s, Reduce::centred);
    bool replaced = false;
    // A repeated index takes over the earlier entry's place, so the order is that of first
    // appearance.
    for (auto& kv : out)
      if (kv.first == i) {
        kv.second = std::move(v);
        replaced = true;
        break;
      }
    if (!replaced) out.emplace_back(i, std::move(v));
    if ((n + 1) % 20 == 0 && progress)
      progress("  Nap anh " + std::to_string(n + 1) + "/" + std::to_string(total));
  }
  return out;
}

}  // namespace velmora::sorvil
