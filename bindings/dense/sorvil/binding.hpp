#pragma once
// Between the files of velmora.dense.sorvil: the settings table, the View record and its
// conversion to the engine's view.
#include <nanobind/nanobind.h>

#include <array>
#include <functional>
#include <optional>
#include <exception>
#include <string>
#include <utility>
#include <vector>

#include "base/callbacks.hpp"
#include "dense/sorvil/depth_run.hpp"
#include "dense/sorvil/settings.hpp"
#include "dense/sorvil/view.hpp"
#include "glue/convert/depth.hpp"
#include "glue/convert/sequence.hpp"
#include "glue/glue.hpp"

namespace velmora::sorvil_py {

namespace nb = nanobind;
namespace sv = velmora::sorvil;

glue::Settings<sv::Settings>& settings();

// The fourteen fields, in order; an unset field holds no object.
inline constexpr std::array<const char*, 14> kViewFields = {
    "i", "bgr", "gray", "w", "h", "fx", "fy", "cx", "cy", "Rcw", "C", "tex_mask", "guide", "obl"};
enum ViewField { I, BGR, GRAY, W, H, FX, FY, CX, CY, RCW, CC, TEX, GUIDE, OBL };

struct PyView {
  std::array<nb::object, 14> f;
  nb::object get(int k) const;  // AttributeError when unset
};

// The camera fields of a Python View (and its `obl` memo: unset or None as none).
sv::View camera_of(nb::handle view);
// The camera and the grey image, a view of the caller's array; the array is appended to
// `keep`. ValueError naming `key` for a grey that is not an int16 C-contiguous (h, w)
// array.
sv::View engine_view(nb::handle view, long long key, std::vector<nb::object>& keep);
// A Python View of an engine view (every field but guide and obl); `bgr`, when given, is
// the array the view's colour image shows.
nb::object to_py(sv::View v, nb::handle bgr = nb::handle());

// The engine's loader of a record's photographs as working views (the record read under
// the interpreter lock when it is called, the decoding without it).
using ViewLoader = std::function<std::vector<std::pair<int, sv::View>>(
    const std::vector<long long>& indices, double res_m, const Progress& progress)>;
ViewLoader view_loader(nb::handle fennik);

using glue::unpack_n;

// The depth step's services for a record (the GPU module's list, the loader, a caller's
// views, sources and range, the LiDAR surface through the LiDAR module) and the DepthSet
// of a result (the caller's views and sources when they were handed in).
sv::DepthServices depth_services(nb::handle fennik, const sv::Settings& s,
                                 nb::handle views, nb::handle srcs_of, nb::handle drange,
                                 nb::handle lidar, nb::handle skarrel);
// The footprint module's rules as it holds them now.
sv::FootprintRules footprint_rules();
nb::object depth_set(sv::DepthResult& r, nb::handle views, nb::handle srcs_of);
nb::dict publish_views(std::vector<std::pair<int, sv::View>>& views, nb::handle given);

void bind_view(nb::module_& m);
void bind_cloud(nb::module_& m);
void bind_depth(nb::module_& m);
void bind_cache(nb::module_& m);
void bind_load(nb::module_& m);
void bind_sources(nb::module_& m, double lo0, double hi0);
void bind_engine(nb::module_& m);
void bind_range(nb::module_& m);
void bind_filters(nb::module_& m);
void bind_mesh_fallback(nb::module_& m);
// The cloud's replaceable steps as they stand at import, once every one is defined.
void bind_cloud_services(nb::module_& m);

}  // namespace velmora::sorvil_py
