#pragma once
// What the bindings that run the depth engine share: recognising a module's own compiled
// step, the text of a host's error raised on a depth thread, the DepthSet record of a
// depth result with its float16 costs and boolean masks, and the depth maps, masks, views
// and water grids a caller hands in.
#include <nanobind/nanobind.h>

#include <opencv2/core.hpp>

#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "dense/sorvil/depth_run.hpp"
#include "dense/sorvil/filters.hpp"
#include "glue/convert/mat.hpp"

namespace velmora::glue {

// Whether `fn` is still the extension's own compiled function `module`.`name` (a host's
// replacement is any other object).
bool is_own_function(nanobind::handle fn, const char* module, const char* name);
// str() of a host's error or cancel raised inside a host call; nothing for an engine
// error (its what() is the text).
std::optional<std::string> host_error_text(const std::exception& e);
// IEEE half bits (CV_16U) as a new float16 array; a mask (nonzero) as a new bool array.
nanobind::object float16_array(const cv::Mat& bits);
nanobind::object bool_array(const cv::Mat& m);
// The geometric filter's keyword settings (None: its defaults); TypeError for a key the
// filter does not take.
sorvil::GeoFilter geo_filter_of(nanobind::handle filt);
// A new sorvil DepthSet of `r`: `views` the published views; `given_srcs` the caller's own
// source mapping when it handed one in and the result did not choose them (None: the
// result's lists).
nanobind::object depth_set_py(const sorvil::DepthResult& r, nanobind::object views,
                              nanobind::handle given_srcs);

// The depth devices of a host's device list: the engine's own devices at the settings
// `s`; anything else by its `name` ("?" without one), refusing to build a mapper with a
// TypeError naming its type.
std::vector<sorvil::DepthDevice> depth_devices_of(nanobind::handle devices, const sorvil::Settings& s);

// A C-contiguous array of the dtype (one conversion at most) as a matrix view; the array
// joins `keep`, which must outlive the view.
cv::Mat mat_of(nanobind::handle a, const char* dtype, std::vector<nanobind::object>& keep);
// The same copied into a matrix of its own: owned_mat (glue/convert/mat.hpp).
// Matching costs of any array-like as IEEE half bits (CV_16U): float16 arrays bit for bit,
// other numbers taken to float32 and rounded to half.
cv::Mat cost_bits(nanobind::handle a);
// numpy's uint8 conversion of an array-like (np.asarray(a).astype("uint8")), copied.
cv::Mat owned_u8(nanobind::handle a);
// An attribute of `o`, or None when it has none.
nanobind::object attr_or_none(nanobind::handle o, const char* name);
// The fields of a view-like object (sorvil's View, or any object with its attributes)
// that `view_fields` read, each looked up once, in one pass: the camera's first (w, h,
// then fx, fy, cx, cy, Rcw, C), then i, bgr, gray, tex_mask and guide. An absent tex_mask
// or guide reads as None; any other absent field raises the interpreter's AttributeError.
// A field not asked for holds no object.
enum ViewPart : unsigned {
  kViewSize = 1,   // w, h
  kViewLens = 2,   // fx, fy, cx, cy, Rcw, C
  kViewCamera = kViewSize | kViewLens,
  kViewIndex = 4,  // i
  kViewBgr = 8,
  kViewGray = 16,
  kViewTex = 32,
  kViewGuide = 64,
};
struct ViewFields {
  nanobind::object w, h, fx, fy, cx, cy, Rcw, C, i, bgr, gray, tex_mask, guide;
  // The engine camera of the fields read (w and h 0 when they were not).
  sorvil::View camera() const;
};
ViewFields view_fields(nanobind::handle v, unsigned parts);
// The camera of any view-like object, read through its attributes w, h, fx, fy, cx, cy,
// Rcw and C.
sorvil::View attr_camera(nanobind::handle v);
// The fields of a depth set (sorvil's DepthSet, or any object with its attributes) that
// `depth_set_fields` read, each looked up once, in one pass, in this order: refs, res_m,
// fennik_zg, devices, srcs_of, maps, masks, views, lidar and lidar_info. An absent lidar or
// lidar_info reads as None; any other absent field raises the interpreter's
// AttributeError. A field not asked for holds no object.
enum DepthSetPart : unsigned {
  kDepthRefs = 1,
  kDepthRes = 2,  // res_m
  kDepthZg = 4,   // fennik_zg
  kDepthDevices = 8,
  kDepthSources = 16,  // srcs_of
  kDepthMaps = 32,
  kDepthMasks = 64,
  kDepthViews = 128,
  kDepthLidar = 256,  // lidar and lidar_info
};
struct DepthSetFields {
  nanobind::object refs, res_m, fennik_zg, devices, srcs_of, maps, masks, views, lidar, lidar_info;
};
DepthSetFields depth_set_fields(nanobind::handle ds, unsigned parts);
// A water grid `x0, y1, res, L = water` (L as float32, its array joining `keep`).
sorvil::WaterGrid water_grid_of(nanobind::handle water, std::vector<nanobind::object>& keep);

}  // namespace velmora::glue
