/*
 * Turns a photo list into depth maps by driving the depth step through a table of replaceable
 * functions, which engine_pyramid_services fills with the engine's own. depth_pyramid copies the
 * table's depth services and installs its own range and source-list closures in them. With several
 * levels it first loads the views of each level, then picks the sources, then runs the levels in
 * ascending size. The result of one run passes through lift_init and becomes the starting maps of
 * the next request. The source lists sit in a shared map that has to be filled before the first
 * depth run reads it.
 */
#include "dense/tolvane/pyramid.hpp"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <string>

#include "base/errors.hpp"

namespace velmora::tolvane {

std::pair<cv::Mat, cv::Mat> lift_init(const sorvil::DepthMapsEntry& e, int w, int h,
                                      double max_cost) {
  if (e.normal.empty()) throw ValueError("the depth map carries no normal map");
  const cv::Mat cost = sorvil::from_half(e.cost);
  cv::Mat depth;
  e.depth.convertTo(depth, CV_32F);
  // The limit as a float32, as the half-precision costs are compared once widened.
  const float lim = (float)max_cost;
  cv::Mat d(depth.size(), CV_32F);
  for (int y = 0; y < depth.rows; ++y) {
    const float* dp = depth.ptr<float>(y);
    const float* cp = cost.ptr<float>(y);
    float* o = d.ptr<float>(y);
    // A NaN cost fails the comparison, so such a pixel is dropped to 0 like one over the limit.
    for (int x = 0; x < depth.cols; ++x) o[x] = (dp[x] > 0.0f && cp[x] < lim) ? dp[x] : 0.0f;
  }
  cv::Mat n;
  e.normal.convertTo(n, CV_32F);
  const cv::Size sz(w, h);
  cv::Mat D = d, N = n;
  // Nearest neighbour copies whole values; interpolation would blend the 0 of dropped pixels into
  // real depths next to them.
  if (d.size() != sz) cv::resize(d, D, sz, 0, 0, cv::INTER_NEAREST);
  if (n.size() != sz) cv::resize(n, N, sz, 0, 0, cv::INTER_NEAREST);
  // The loop below normalises in place, so N must not share pixels with the caller's entry.
  if (N.data == e.normal.data) N = N.clone();
  for (int y = 0; y < N.rows; ++y) {
    cv::Vec3f* p = N.ptr<cv::Vec3f>(y);
    for (int x = 0; x < N.cols; ++x) {
      const float len =
          std::sqrt(p[x][0] * p[x][0] + p[x][1] * p[x][1] + p[x][2] * p[x][2]);
      // The lower bound keeps a zero normal at zero instead of dividing 0 by 0 into NaN.
      const float q = std::max(len, 1e-6f);
      p[x][0] /= q;
      p[x][1] /= q;
      p[x][2] /= q;
    }
  }
  return {D, N};
}

std::pair<cv::Mat, cv::Mat> lift_init(const sorvil::DepthResult& ds, int ref, int w, int h,
                                      double max_cost) {
  for (const auto& [k, e] : ds.maps)
    if (k == ref) return lift_init(e, w, h, max_cost);
  throw KeyError(std::to_string(ref));
}

std::pair<double, double> object_depth_range(const sorvil::View& v, double rho) {
  const Eigen::Vector3d d = v.Rcw().col(2);
  // Depth of the frame's origin along the viewing axis: C = (0, -60, 0) with d = (0, 1, 0) gives
  // 60. It is negative when the camera faces away.
  const double z = -v.C().dot(d);
  double near = z - 1.4 * rho;
  if (near < 0.6) near = 0.6;
  return {near, z + 1.4 * rho};
}

std::vector<PyramidLevel> pyramid_levels(long long size, long long iters) {
  // Python's floor division.
  auto div = [](long long a, long long b) {
    // C++ division truncates toward zero, so a negative inexact quotient is lowered by one: -1
    // over 4 gives 0 here, then -1.
    long long q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return q;
  };
  std::vector<long long> s = {std::max(div(size, 4), 320LL), std::max(div(size, 2), 480LL), size};
  // A small size can fall below the two floors: 400 yields 320, 480, 400, which sorts to 320, 400,
  // 480. unique also needs equal values side by side.
  std::sort(s.begin(), s.end());
  s.erase(std::unique(s.begin(), s.end()), s.end());
  std::vector<PyramidLevel> out;
  // The first two candidates never coincide, so at least two sizes remain and s[1] exists. Size
  // 480 yields 320, 480, 480 and leaves two.
  if (s.size() >= 3) {
    out.push_back({s[0], 2, std::max(iters + 2, 8LL)});
    out.push_back({s[1], 3, iters});
    out.push_back({s[2], 3, std::max(iters - 1, 4LL)});
  } else {
    out.push_back({s[0], 2, iters});
    out.push_back({s[1], 3, iters});
  }
  return out;
}

PyramidServices engine_pyramid_services(const ObjectRecord& rec, long long n_src,
                                        const sorvil::Settings& ss, const Host& host) {
  PyramidServices sv;
  // The record and the host are captured by address, while ss is copied into the closures.
  const ObjectRecord* r = &rec;
  sv.make_views = [r, ss](const std::vector<int>& reg, long long long_side) {
    return make_views(*r, reg, long_side, ss);
  };
  sv.pick_sources = [n_src](const Views& views, int ref) {
    return pick_sources(views, ref, n_src);
  };
  const Host* h = &host;
  sv.compute_depth = [ss, h](const sorvil::DepthRequest& req, const sorvil::DepthServices& d) {
    return sorvil::compute_depth(req, d, ss, *h);
  };
  sv.lift_init = [](const sorvil::DepthResult& ds, int ref, int w, int hh) {
    return lift_init(ds, ref, w, hh);
  };
  std::vector<double> X(rec.rec.points.data(), rec.rec.points.data() + rec.rec.points.size());
  sv.depth = sorvil::engine_depth_services(std::move(X), ss);
  return sv;
}

namespace {

const sorvil::View& view_at(const Views& views, int key) {
  for (const auto& [k, v] : views)
    if (k == key) return v;
  throw KeyError(std::to_string(key));
}

}  // namespace

sorvil::DepthResult depth_pyramid(const ObjectRecord& rec, const std::vector<int>& reg,
                                  long long size, double rho, long long iters, bool multiscale,
                                  const Host& host, const PyramidServices& sv) {
  sorvil::DepthRequest base;
  base.X.assign(rec.rec.points.data(), rec.rec.points.data() + rec.rec.points.size());
  base.n_photos = (long long)rec.size();

  // The range closure runs on the depth threads; it reads only the view and rho.
  sorvil::DepthServices depth = sv.depth;
  depth.depth_range = [rho](int, const sorvil::View& v) { return object_depth_range(v, rho); };
  // Held by shared_ptr because the closure below is installed while the map is still empty; copies
  // of the services then see the lists that choose adds later.
  auto srcs = std::make_shared<std::map<int, std::vector<int>>>();
  depth.given_srcs = [srcs](int key) {
    auto it = srcs->find(key);
    if (it == srcs->end()) throw KeyError(std::to_string(key));
    return it->second;
  };
  // Has to run before compute_depth, or given_srcs throws KeyError for the missing reference.
  auto choose = [&](const Views& views) {
    for (const auto& [k, v] : views) (*srcs)[k] = sv.pick_sources(views, k);
  };

  if (!multiscale) {
    host.say("Nạp ảnh ở " + std::to_string(size) + "px…");
    Views views = sv.make_views(reg, size);
    choose(views);
    sorvil::DepthRequest req = base;
    req.iters = iters;
    req.views = std::move(views);
    return sv.compute_depth(req, depth);
  }

  const std::vector<PyramidLevel> levels = pyramid_levels(size, iters);
  // Every level's photographs are decoded before the first depth run.
  std::vector<Views> all;
  for (const PyramidLevel& l : levels) all.push_back(sv.make_views(reg, l.size));
  // The smallest views decide the sources, and the finer levels look up the same lists by photo
  // key.
  choose(all[0]);
  std::optional<std::map<int, std::pair<cv::Mat, cv::Mat>>> init;
  sorvil::DepthResult ds;
  const size_t n = levels.size();
  for (size_t L = 0; L < n; ++L) {
    const PyramidLevel& lv = levels[L];
    const long long k = 4 * lv.wstep + 1;
    host.say("Độ sâu mức " + std::to_string(L + 1) + "/" + std::to_string(n) + ": ảnh " +
             std::to_string(lv.size) + "px, cửa sổ khớp " + std::to_string(k) + "×" +
             std::to_string(k) + ", " + std::to_string(lv.iters) + " vòng");
    sorvil::DepthRequest req = base;
    req.iters = lv.iters;
    req.views = all[L];
    req.init_maps = std::move(init);
    // A moved-from optional still counts as holding a value, so it is emptied explicitly. The
    // first level hands over an empty optional, meaning no starting maps.
    init.reset();
    req.wstep = lv.wstep;
    req.filt = sv.relaxed;
    req.keep_normals = true;
    ds = sv.compute_depth(req, depth);
    if (L + 1 < n) {
      std::map<int, std::pair<cv::Mat, cv::Mat>> next;
      for (const auto& [r, e] : ds.maps) {
        const sorvil::View& v = view_at(all[L + 1], r);
        // The target size comes from the next level's own view, so the starting maps match its
        // pixel grid even where the scaled height was rounded.
        next.emplace(r, sv.lift_init(ds, r, v.w, v.h));
      }
      init = std::move(next);
    }
  }
  return ds;
}

}  // namespace velmora::tolvane
