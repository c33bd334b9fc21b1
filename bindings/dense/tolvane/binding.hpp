#pragma once
// Between the files of velmora.dense.tolvane: the settings table and the conversions of
// matrices, key points and index sets.
#include <nanobind/nanobind.h>

#include <memory>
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
#include "dense/tolvane/finish.hpp"
#include "dense/tolvane/regions.hpp"
#include "dense/tolvane/settings.hpp"
#include "glue/glue.hpp"

namespace velmora::tolvane {
struct ObjectReconstruction;
struct ObjectMesh;
}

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
// The rows of an Eigen matrix as a new C-order array of its own element type.
template <class M>
nb::object matrix_py(const M& a) {
  using T = typename M::Scalar;
  std::vector<T> v((size_t)a.size());
  for (Eigen::Index i = 0; i < a.rows(); ++i)
    for (Eigen::Index c = 0; c < a.cols(); ++c) v[(size_t)(i * a.cols() + c)] = a(i, c);
  return glue::vec_to_numpy(std::move(v), {(size_t)a.rows(), (size_t)a.cols()});
}
// A mesh as the dictionary of its four arrays ("V", "F", "rgb", "normals").
nb::dict mesh_py(const tv::ObjectMesh& m);
// The result dictionary of `reconstruct` (`files`: the photo list as the caller gave it).
nb::dict reconstruction_py(const tv::ObjectReconstruction& r, nb::handle files);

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
// pick_sources' default source count: the module's N_SRC when it was imported.
long long n_src_at_load();
// A sorvil DepthSet of a depth result (no LiDAR): views, srcs_of, refs, maps (depth,
// normals or None, float16 cost), masks, devices, seconds, res_m, fennik_zg.
nb::object depth_set_py(const sorvil::DepthResult& r);
// The depth pyramid's steps for a record: the engine's, with sorvil's constants read now,
// the load-time source count, tolvane.RELAXED_FILTER as it is now, and the host's
// replacements of tolvane.make_views, pick_sources, lift_init, sorvil.compute_depth
// and velmora.core.gpu's available. `fennik` is handed to replaced steps; `rec` and `host` must outlive the table.
tv::PyramidServices pyramid_services(nb::handle fennik, const tv::ObjectRecord& rec,
                                     const Host& host);
// Points as an (n, 3) float64 array (an empty array-like: no rows); ValueError naming
// `what` for another shape.
tv::Points3 rows3_of(nb::handle x, const char* what);
// A KeepRegion (or any record with kind, c, U, half and, with `with_rho`, rho).
tv::KeepRegion region_of(nb::handle reg, bool with_rho = true);
// A new KeepRegion record of the module.
nb::object region_py(const tv::KeepRegion& r);

// The Python objects of one finishing run, handed to the steps a host replaced: the very
// objects the host gave (views, dmaps, fennik, xyz, rgb; the mesh for drop_fragments), or,
// where one is unset, the engine's values converted.
struct FinishPy {
  nb::object mesh, views, dmaps, fennik, xyz, rgb, progress, cancel;
  double tex_size = 0;
  nb::object tex;  // a texture result as Python, once there is one
  std::shared_ptr<tv::ObjectRecord> record;  // `fennik` converted, once needed
  std::vector<nb::object> keep;
};
// Makes `o` the current run's objects for as long as it lives (around tv::finish).
class FinishScope {
 public:
  explicit FinishScope(FinishPy& o);
  ~FinishScope();
  FinishScope(const FinishScope&) = delete;
  FinishScope& operator=(const FinishScope&) = delete;

 private:
  FinishPy* outer_;
};
// The finishing steps as the host holds them now (needs the interpreter lock): the
// engine's own, each replaced module function wrapped; texturing's and tosmire's
// constants read from their modules. tosmire is loaded only with `holes`, texturing only
// with `texture` (their steps are then the engine's and never run).
tv::FinishServices finish_services(bool holes = true, bool texture = true);
// The ordered result dictionary of a scan: `info`'s entries (the host's dictionary when
// given, else r.info), then ply, tris, seconds, texture_dir, patched_faces.
nb::object scan_result_py(const tv::ScanResult& r, nb::handle info = nb::handle());

void bind_photos(nb::module_& m);
void bind_geometry(nb::module_& m);
void bind_bundle(nb::module_& m);
void bind_driver(nb::module_& m);
void bind_frame(nb::module_& m);
void bind_views(nb::module_& m);
void bind_pyramid(nb::module_& m);
void bind_regions(nb::module_& m);
void bind_finish(nb::module_& m);
void bind_hull(nb::module_& m);
void bind_run(nb::module_& m);

}  // namespace velmora::tolvane_py
