#pragma once
// Between the files of velmora.dense.tolvane: the settings table and the conversions of
// matrices, key points and index sets.
#include <nanobind/nanobind.h>

#include <set>
#include <string>
#include <vector>

#include "base/host.hpp"
#include "dense/sorvil/depth_run.hpp"
#include "dense/sorvil/view.hpp"
#include "dense/tolvane/geometry.hpp"
#include "dense/tolvane/pyramid.hpp"
#include "dense/tolvane/record.hpp"
#include "dense/tolvane/views.hpp"
#include "dense/tolvane/settings.hpp"
#include "glue/glue.hpp"

namespace velmora::tolvane_py {

namespace nb = nanobind;
namespace tv = velmora::tolvane;

glue::Settings<tv::Settings>& settings();
nb::handle module();
void set_module(nb::handle m);
nb::object np();
nb::object print_fn();

// A float64 C-contiguous copy (or view) of any array-like, with its shape.
struct Arr {
  nb::object keep;
  const double* p = nullptr;
  std::vector<size_t> shape;
  size_t size() const {
    size_t s = 1;
    for (size_t d : shape) s *= d;
    return s;
  }
};
Arr arr_of(nb::handle x);

tv::Mat3 mat3_of(nb::handle x);
tv::Vec3 vec3_of(nb::handle x);
std::vector<tv::Mat3> mat3_list(nb::handle seq);
std::vector<tv::Vec3> vec3_list(nb::handle seq);
tv::Points3 points3_of(nb::handle x);
// An (n, 2) array, or no rows for None.
tv::Points2d points2_of(nb::handle x);
std::vector<int> int_list(nb::handle seq);
tv::RegSet reg_of(nb::handle seq);
// The first members of a features list (None entries allowed) as float64 key points.
std::vector<tv::Points2d> keys_of_feats(nb::handle feats);

nb::object mat3_py(const tv::Mat3& m);
nb::object vec3_py(const tv::Vec3& v);
nb::object mats_py(const std::vector<tv::Mat3>& ms);  // (n, 3, 3)
nb::object points_py(const tv::Points3& X);           // (m, 3)
nb::object doubles_py(const std::vector<double>& v);

// The object record of a Python attribute record (paths, _wh, f, K, R, C, k, X; nobs and
// ang when both present; reg when present, else every photograph).
tv::ObjectRecord record_of(nb::handle fennik);
// sorvil View records (the sorvil module's class, filled through its attributes) of
// engine views, and back. An engine view of foreign pixels is copied; views read from
// Python show the caller's arrays, which are appended to `keep`.
nb::object view_py(const sorvil::View& v);
nb::dict views_py(const tv::Views& views);
sorvil::View view_of(nb::handle view, std::vector<nb::object>& keep);
tv::Views views_of(nb::handle views, std::vector<nb::object>& keep);
// A sorvil DepthSet of a depth result (no LiDAR): views, srcs_of, refs, maps (depth,
// normals or None, float16 cost), masks, devices, seconds, res_m, fennik_zg.
nb::object depth_set_py(const sorvil::DepthResult& r);
// The depth pyramid's steps for a record: the engine's, with sorvil's constants read now,
// the load-time source count, tolvane.RELAXED_FILTER as it is now, and the host's
// replacements of tolvane.make_views, pick_sources, lift_init and velmora.core.gpu's
// available. `fennik` is handed to replaced steps; `rec` and `host` must outlive the table.
tv::PyramidServices pyramid_services(nb::handle fennik, const tv::ObjectRecord& rec,
                                     const Host& host);

void bind_photos(nb::module_& m);
void bind_geometry(nb::module_& m);
void bind_bundle(nb::module_& m);
void bind_driver(nb::module_& m);
void bind_frame(nb::module_& m);
void bind_views(nb::module_& m);
void bind_pyramid(nb::module_& m);
void bind_hull(nb::module_& m);
void bind_run(nb::module_& m);

}  // namespace velmora::tolvane_py
