// Two-way check, geometric filter, occluder depth, run sizing and view reduction.
#include "dense/sorvil/filters.hpp"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <memory>

#include "base/errors.hpp"
#include "base/stats.hpp"
#include "dense/sorvil/check_rows.hpp"

namespace velmora::sorvil {

namespace {

// A camera as the row loops read it: the ray factors (c - cx) / fx of every column and
// (r - cy) / fy of every row, computed once, so a pixel's local point is
// (ax[c] * z, ay[r] * z, z) as it would be computed in place.
struct Rays {
  std::vector<double> ax, ay;
  rows::Cam cam;
  Rays(const View& v, int w, int h) : ax((size_t)std::max(w, 0)), ay((size_t)std::max(h, 0)) {
    for (int c = 0; c < w; ++c) ax[(size_t)c] = (c - v.cx()) / v.fx();
    for (int r = 0; r < h; ++r) ay[(size_t)r] = (r - v.cy()) / v.fy();
    for (int a = 0; a < 9; ++a) cam.R[a] = v.Rcw()(a / 3, a % 3);
    for (int a = 0; a < 3; ++a) cam.C[a] = v.C()(a);
    cam.fx = v.fx(), cam.fy = v.fy(), cam.cx = v.cx(), cam.cy = v.cy();
    cam.ax = ax.data();
    cam.ay = ay.data();
  }
  Rays(const Rays&) = delete;
};

// The source maps of one reference with their cameras' rays, as both depth checks read them.
struct Sources {
  std::vector<std::unique_ptr<Rays>> rays;
  std::vector<rows::Source> src;
};

Sources sources_of(const std::vector<DepthEntry>& maps, const std::vector<const View*>& views,
                   const std::vector<int>& srcs) {
  Sources out;
  for (int j : srcs) {
    if (j < 0) continue;
    const View& vs = *views[(size_t)j];
    const cv::Mat& d = maps[(size_t)j].depth;
    // The checks read a source at any pixel inside its view, so its map must cover the view.
    if (d.rows < vs.h || d.cols < vs.w)
      throw IndexError("a source view's depth map (" + std::to_string(d.rows) + " x " +
                       std::to_string(d.cols) + ") is smaller than its view (" + std::to_string((int)vs.h) + " x " +
                       std::to_string((int)vs.w) + ")");
    out.rays.push_back(std::make_unique<Rays>(vs, vs.w, vs.h));
    out.src.push_back({out.rays.back()->cam, vs.w, vs.h, d.ptr<float>(0), d.step1()});
  }
  return out;
}

void same_shape(const cv::Mat& depth, const cv::Mat& m, const char* what) {
  if (m.rows != depth.rows || m.cols != depth.cols)
    throw ValueError(std::string("a view's ") + what + " (" + std::to_string(m.rows) + " x " +
                     std::to_string(m.cols) + ") does not have its depth map's shape (" +
                     std::to_string(depth.rows) + " x " + std::to_string(depth.cols) + ")");
}

rows::Map map_of(const Rays& ref, const cv::Mat& d, cv::Mat& out) {
  rows::Map m{};
  m.cam = ref.cam;
  m.w = d.cols, m.h = d.rows;
  m.d = d.ptr<float>(0);
  m.d_stride = d.step1();
  m.out = out.ptr<std::uint8_t>(0);
  m.out_stride = out.step1();
  return m;
}

}  // namespace

std::vector<cv::Mat> lr_check_bad(const std::vector<DepthEntry>& maps,
                                  const std::vector<const View*>& views,
                                  const std::vector<std::vector<int>>& srcs, double reproj_tol) {
  std::vector<cv::Mat> out;
  out.reserve(maps.size());
  for (size_t r = 0; r < maps.size(); ++r) {
    const cv::Mat& d = maps[r].depth;
    const int h = d.rows, w = d.cols;
    cv::Mat bad(h, w, CV_8U, cv::Scalar(0));
    // A NaN limit counts neither way, so nothing is removed.
    if (std::isnan(reproj_tol)) {
      out.push_back(bad);
      continue;
    }
    const Rays ref(*views[r], w, h);
    const Sources src = sources_of(maps, views, srcs[r]);
    if (h > 0 && w > 0) rows::lr_map(map_of(ref, d, bad), src.src, {reproj_tol, 0.0, 0});
    out.push_back(bad);
  }
  return out;
}

double cost_limit(const cv::Mat& depth, const cv::Mat& cost) {
  std::vector<float> c;
  const size_t n = depth.total();
  const float* dp = depth.ptr<float>(0);
  const float* cp = cost.ptr<float>(0);
  for (size_t i = 0; i < n; ++i)
    if (dp[i] > 0 && std::isfinite(cp[i])) c.push_back(cp[i]);
  if (c.empty()) return 0.35;
  const double p = percentile(std::span<const float>(c), 90.0);
  return std::clamp((double)p, 0.35, 0.8);
}

std::vector<cv::Mat> geometric_filter(const std::vector<DepthEntry>& maps,
                                      const std::vector<const View*>& views,
                                      const std::vector<cv::Mat>& tex,
                                      const std::vector<std::vector<int>>& srcs,
                                      const GeoFilter& p) {
  std::vector<cv::Mat> out;
  out.reserve(maps.size());
  for (size_t r = 0; r < maps.size(); ++r) {
    const cv::Mat& d = maps[r].depth;
    const cv::Mat& c = maps[r].cost;
    const View& vr = *views[r];
    const int h = d.rows, w = d.cols;
    // The cost and the texture mask are read at every pixel of the depth map.
    same_shape(d, c, "cost map");
    if (!tex[r].empty()) same_shape(d, tex[r], "texture mask");
    const double cm = p.max_cost ? *p.max_cost : cost_limit(d, c);
    // The limit is a plain number compared with single-precision costs, as numpy compares.
    const float cmf = (float)cm;
    const bool with_tex = !tex[r].empty();
    const Rays ref(vr, w, h);
    const Sources src = sources_of(maps, views, srcs[r]);
    cv::Mat keep(h, w, CV_8U, cv::Scalar(0));
    if (h > 0 && w > 0) {
      rows::Map m = map_of(ref, d, keep);
      m.cost = c.ptr<float>(0);
      m.cost_stride = c.step1();
      m.max_cost = cmf;
      if (with_tex) {
        m.tex = tex[r].ptr<std::uint8_t>(0);
        m.tex_stride = tex[r].step1();
      }
      rows::geo_map(m, src.src, {p.reproj_px, p.depth_tol, p.min_consistent});
    }
    out.push_back(keep);
  }
  return out;
}

cv::Mat occluder_depth(const cv::Mat& depth, const cv::Mat& cost, const cv::Mat& mask,
                       double max_cost) {
  if (cost.rows != depth.rows || cost.cols != depth.cols || mask.rows != depth.rows || mask.cols != depth.cols)
    throw ValueError("depth, cost and mask must share one shape");
  cv::Mat out(depth.rows, depth.cols, CV_32F);
  const size_t n = depth.total();
  const float* dp = depth.ptr<float>(0);
  const float* cp = cost.ptr<float>(0);
  const std::uint8_t* mp = mask.ptr<std::uint8_t>(0);
  float* op = out.ptr<float>(0);
  const float mc = (float)max_cost;
  for (size_t i = 0; i < n; ++i) {
    const bool keep = mp[i] || (dp[i] > 0 && cp[i] < mc);
    op[i] = keep ? dp[i] : 0.0f;
  }
  return out;
}

DenseEstimate estimate_dense(double n_images, double width_px, double height_px, double n_gpu) {
  const double px = width_px * height_px;
  const double r = px / 1247616.0;
  const double per = 4.2 * r * (2.0 / std::max(n_gpu, 1.0)) + 0.9 * r;
  DenseEstimate e;
  e.seconds = n_images * per;
  e.ram_gb = n_images * px * 18 / 1e9 + 0.7;
  e.disk_mb = n_images * px * 0.55 * 0.6 / 1e6 * 0.3;
  return e;
}

bool memory_ok(double n_images, double width_px, double height_px, double free_gb) {
  return estimate_dense(n_images, width_px, height_px, 1).ram_gb <= 0.8 * free_gb;
}

ViewReduction::ViewReduction(long long factor) : f_(factor) {
  if (factor == 0) throw ValueError("factor must not be 0");
}

long long ViewReduction::size(long long n) const {
  long long q = n / f_;
  if ((n % f_ != 0) && ((n < 0) != (f_ < 0))) --q;
  return q;
}

ReducedCamera ViewReduction::camera(long long w, long long h, double fx, double fy, double cx,
                                    double cy) const {
  const double f = (double)f_;
  return {size(w), size(h), fx / f, fy / f, (cx + 0.5) / f - 0.5, (cy + 0.5) / f - 0.5};
}

cv::Mat reduce_gray(const cv::Mat& gray, int w, int h) {
  cv::Mat out;
  cv::resize(gray, out, cv::Size(w, h), 0, 0, cv::INTER_LINEAR);
  return out;
}

cv::Mat reduce_mask(const cv::Mat& mask01, int w, int h) {
  cv::Mat out;
  cv::resize(mask01, out, cv::Size(w, h), 0, 0, cv::INTER_NEAREST);
  return out;
}

ReducedView reduce_view(const ViewReduction& red, long long w, long long h, double fx, double fy,
                        double cx, double cy, const cv::Mat* gray, const cv::Mat* tex01) {
  if (!gray) throw ValueError("a released view (gray is None) cannot be reduced");
  ReducedView v;
  v.cam = red.camera(w, h, fx, fy, cx, cy);
  v.gray = reduce_gray(*gray, (int)v.cam.w, (int)v.cam.h);
  if (tex01) v.tex_mask = reduce_mask(*tex01, (int)v.cam.w, (int)v.cam.h);
  return v;
}

void check_fuse_input(const FuseInput& f, const std::string& name) {
  if (f.bgr.channels() != 3 || f.bgr.rows != f.mask.rows || f.bgr.cols != f.mask.cols ||
      f.depth.rows != f.mask.rows || f.depth.cols != f.mask.cols)
    throw ValueError("view " + name + ": mask, depth and colour image must share one size");
}

cv::Mat guide_of(const cv::Mat& gray, int w, int h, double scale) {
  cv::Mat g;
  cv::resize(gray, g, cv::Size(w, h), 0, 0, cv::INTER_AREA);
  cv::Mat out(g.rows, g.cols, CV_8U);
  const float s = (float)scale;
  for (int r = 0; r < g.rows; ++r) {
    const std::int16_t* gp = g.ptr<std::int16_t>(r);
    std::uint8_t* op = out.ptr<std::uint8_t>(r);
    for (int c = 0; c < g.cols; ++c) {
      float v = (float)gp[c] / s;
      v = v * 40.0f;
      v = v + 128.0f;
      v = std::min(std::max(v, 0.0f), 255.0f);
      op[c] = (std::uint8_t)v;
    }
  }
  return out;
}

}  // namespace velmora::sorvil
