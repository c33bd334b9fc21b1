// Two-way check, geometric filter, occluder depth, run sizing and view reduction.
#include "dense/sorvil/filters.hpp"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>

#include "base/errors.hpp"
#include "base/stats.hpp"

namespace velmora::sorvil {

namespace {

// Local-frame points of every pixel of a depth image (integer pixel positions), row-major.
std::vector<Eigen::Vector3d> back_project(const cv::Mat& d, const View& v) {
  const int h = d.rows, w = d.cols;
  std::vector<Eigen::Vector3d> P((size_t)h * w);
  for (int r = 0; r < h; ++r) {
    const float* dr = d.ptr<float>(r);
    for (int c = 0; c < w; ++c) {
      const double z = dr[c];
      const Eigen::Vector3d x((c - v.cx()) / v.fx() * z, (r - v.cy()) / v.fy() * z, z);
      P[(size_t)r * w + c] = v.C() + v.Rcw() * x;
    }
  }
  return P;
}

struct Proj {
  double z, u, v;
};

inline Proj project(const View& v, const Eigen::Vector3d& P) {
  const Eigen::Vector3d y = v.Rcw().transpose() * (P - v.C());
  return {y.z(), v.fx() * y.x() / y.z() + v.cx(), v.fy() * y.y() / y.z() + v.cy()};
}

// Whether hypot(dx, dy) compares to `tol` as `lt` (strictly below) or not, deciding on the
// squared length where it is far from tol^2 and with hypot itself near it, so the answer is
// always hypot's (an infinite component is an infinite length, also beside a NaN).
inline bool below(double dx, double dy, double tol, bool strict) {
  if (!(tol >= 0)) return false;
  const double s = dx * dx + dy * dy, t2 = tol * tol;
  if (std::isfinite(s) && std::abs(s - t2) > 1e-9 * t2) return s < t2;
  const double e = std::hypot(dx, dy);
  return strict ? e < tol : e <= tol;
}

inline Eigen::Vector3d back_one(const View& v, double u, double r, double d) {
  const Eigen::Vector3d x((u - v.cx()) / v.fx() * d, (r - v.cy()) / v.fy() * d, d);
  return v.C() + v.Rcw() * x;
}

}  // namespace

std::vector<cv::Mat> lr_check_bad(const std::vector<DepthEntry>& maps,
                                  const std::vector<const View*>& views,
                                  const std::vector<std::vector<int>>& srcs, double reproj_tol) {
  std::vector<cv::Mat> out;
  out.reserve(maps.size());
  for (size_t r = 0; r < maps.size(); ++r) {
    const cv::Mat& d = maps[r].depth;
    const View& vr = *views[r];
    const int h = d.rows, w = d.cols;
    const size_t n = (size_t)h * w;
    const std::vector<Eigen::Vector3d> P = back_project(d, vr);
    std::vector<std::int16_t> fail(n, 0), agree(n, 0);
    const float* dp = d.ptr<float>(0);
    for (int j : srcs[r]) {
      if (j < 0) continue;
      const View& vs = *views[(size_t)j];
      const cv::Mat& ds = maps[(size_t)j].depth;
      for (size_t i = 0; i < n; ++i) {
        if (!(dp[i] > 0)) continue;
        const Proj s = project(vs, P[i]);
        if (!(s.z > 0.5 && s.u >= 0 && s.v >= 0 && s.u < vs.w - 1 && s.v < vs.h - 1)) continue;
        const double xs = std::nearbyint(s.u), ys = std::nearbyint(s.v);
        const double dsrc = ds.at<float>((int)ys, (int)xs);
        if (!(dsrc > 0)) continue;
        const Proj e = project(vr, back_one(vs, xs, ys, dsrc));
        const double ex = e.u - (double)(i % (size_t)w), ey = e.v - (double)(i / (size_t)w);
        // A NaN length (or limit) counts neither way.
        if (std::isnan(reproj_tol)) continue;
        if (std::isnan(ex) || std::isnan(ey)) {
          if (std::isinf(ex) || std::isinf(ey)) ++fail[i];
          continue;
        }
        if (below(ex, ey, reproj_tol, false))
          ++agree[i];
        else
          ++fail[i];
      }
    }
    cv::Mat bad(h, w, CV_8U);
    std::uint8_t* bp = bad.ptr<std::uint8_t>(0);
    for (size_t i = 0; i < n; ++i) bp[i] = fail[i] > agree[i] ? 1 : 0;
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
    const size_t n = (size_t)h * w;
    const std::vector<Eigen::Vector3d> P = back_project(d, vr);
    const double cm = p.max_cost ? *p.max_cost : cost_limit(d, c);
    const float* dp = d.ptr<float>(0);
    const float* cp = c.ptr<float>(0);
    const std::uint8_t* tp = tex[r].empty() ? nullptr : tex[r].ptr<std::uint8_t>(0);
    // The limit is a plain number compared with single-precision costs, as numpy compares.
    const float cmf = (float)cm;
    std::vector<std::uint8_t> base(n);
    for (size_t i = 0; i < n; ++i)
      base[i] = dp[i] > 0 && cp[i] < cmf && (!tp || tp[i]) ? 1 : 0;
    std::vector<std::int32_t> count(n, 0);
    for (int j : srcs[r]) {
      if (j < 0) continue;
      const View& vs = *views[(size_t)j];
      const cv::Mat& ds = maps[(size_t)j].depth;
      for (size_t i = 0; i < n; ++i) {
        if (!base[i]) continue;
        const Proj s = project(vs, P[i]);
        if (!(s.z > 0.5 && s.u >= 1 && s.v >= 1 && s.u < vs.w - 2 && s.v < vs.h - 2)) continue;
        const double xs = std::nearbyint(s.u), ys = std::nearbyint(s.v);
        const double dsrc = ds.at<float>((int)ys, (int)xs);
        if (!(dsrc > 0 && std::abs(dsrc - s.z) / s.z < p.depth_tol)) continue;
        const Proj e = project(vr, back_one(vs, xs, ys, dsrc));
        const double ex = e.u - (double)(i % (size_t)w), ey = e.v - (double)(i / (size_t)w);
        if (!std::isnan(ex) && !std::isnan(ey) && below(ex, ey, p.reproj_px, true)) ++count[i];
      }
    }
    cv::Mat keep(h, w, CV_8U);
    std::uint8_t* kp = keep.ptr<std::uint8_t>(0);
    for (size_t i = 0; i < n; ++i) kp[i] = base[i] && count[i] >= p.min_consistent ? 1 : 0;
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
