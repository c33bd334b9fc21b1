#pragma once
// Object-mode depth maps, coarse to fine: working views at two or three sizes decoded up
// front, source views chosen once on the smallest, one run of sorvil's depth step per
// level, each finer level seeded by the coarser one's depths and normals; or one level
// at the requested size with sorvil's own settings. The depth range of every reference
// is centred on its depth of the object centre and widened by the keep region's radius.
#include <opencv2/core.hpp>

#include <functional>
#include <utility>
#include <vector>

#include "base/host.hpp"
#include "dense/sorvil/depth_run.hpp"
#include "dense/sorvil/filters.hpp"
#include "dense/sorvil/settings.hpp"
#include "dense/tolvane/record.hpp"
#include "dense/tolvane/views.hpp"

namespace velmora::tolvane {

// The relaxed geometric-consistency settings of every multi-level run (RELAXED_FILTER).
inline sorvil::GeoFilter relaxed_filter() {
  sorvil::GeoFilter f;
  f.max_cost = 0.6;
  f.depth_tol = 0.02;
  f.reproj_px = 2.0;
  return f;
}

// One level's starting depth (h, w) float32 and unit normals (h, w, 3) float32 from a
// coarser level's maps: depths kept where positive and the half-precision cost, widened to
// float32, lies strictly below `max_cost` (compared in float32), 0 elsewhere; both maps
// resized by nearest neighbour to w x h; normals (not masked) divided by max(|n|, 1e-6).
// ValueError when the entry has no normal map.
std::pair<cv::Mat, cv::Mat> lift_init(const sorvil::DepthMapsEntry& e, int w, int h,
                                      double max_cost = 0.7);
// The same for reference `ref` of a depth set; KeyError when it has no map.
std::pair<cv::Mat, cv::Mat> lift_init(const sorvil::DepthResult& ds, int ref, int w, int h,
                                      double max_cost = 0.7);

// (near, far): z -+ 1.4 rho with z = -(C . d), d the view's viewing axis (third column of
// Rcw); near at least 0.6. far is not checked against near.
std::pair<double, double> object_depth_range(const sorvil::View& v, double rho);

struct PyramidLevel {
  long long size = 0;   // requested long side
  long long wstep = 0;  // matching window step (window 4 wstep + 1 pixels)
  long long iters = 0;  // PatchMatch iterations
};
// The distinct sizes among max(size div 4, 320), max(size div 2, 480) and size, ascending;
// three levels: steps 2, 3, 3 and iterations max(iters + 2, 8), iters, max(iters - 1, 4);
// two levels: steps 2, 3 and iters on both.
std::vector<PyramidLevel> pyramid_levels(long long size, long long iters);

// The steps of the pyramid a host may replace, each defaulting to the engine's own.
struct PyramidServices {
  // The working views of `reg` at a long side.
  std::function<Views(const std::vector<int>& reg, long long long_side)> make_views;
  // The source list of a reference (the load-time source count bound in).
  std::function<std::vector<int>(const Views& views, int ref)> pick_sources;
  // One depth run; `depth` carries the pyramid's range closure and source lists.
  std::function<sorvil::DepthResult(const sorvil::DepthRequest& req,
                                    const sorvil::DepthServices& depth)>
      compute_depth;
  // The next level's starting maps of one reference.
  std::function<std::pair<cv::Mat, cv::Mat>(const sorvil::DepthResult& ds, int ref, int w, int h)>
      lift_init;
  // The depth step's own services (devices, footprint rules); depth_range and given_srcs
  // are set by the pyramid on each call.
  sorvil::DepthServices depth;
  // The multi-level filter settings (RELAXED_FILTER as read at call time).
  sorvil::GeoFilter relaxed = relaxed_filter();
};

// The engine's steps for a record: its views at sorvil's constants `ss`, sources by
// `n_src`, sorvil's compute_depth reporting through `host` (which, like `rec`, must
// outlive the table), lift_init at its default cost limit.
PyramidServices engine_pyramid_services(const ObjectRecord& rec, long long n_src,
                                        const sorvil::Settings& ss, const Host& host);

// The depth maps of the photographs `reg`. Multi-level: progress line per level "Độ sâu
// mức L/N: ảnh Spx, cửa sổ khớp k×k, I vòng", every level with normals kept and the
// relaxed filter, seeded (after the first) by lift_init of the level before. Single level
// ("Nạp ảnh ở Spx…"): one run with sorvil's defaults (window step 2, no normals, the
// filter's own settings, its own half-resolution seed). `host.cancel` is handed to the
// depth runs, not polled here. Errors of the depth step pass through unchanged.
sorvil::DepthResult depth_pyramid(const ObjectRecord& rec, const std::vector<int>& reg,
                                  long long size, double rho, long long iters, bool multiscale,
                                  const Host& host, const PyramidServices& sv);

}  // namespace velmora::tolvane
