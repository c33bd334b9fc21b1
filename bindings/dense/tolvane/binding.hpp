#pragma once
// Between the files of velmora.dense.tolvane: the settings table, the conversions of
// matrices, key points and index sets, and the Python objects of a run that the steps a
// host replaced receive and return.
#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>

#include <deque>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/host.hpp"
#include "dense/sorvil/depth_run.hpp"
#include "dense/sorvil/view.hpp"
#include "base/errors.hpp"
#include "dense/sorvil/filters.hpp"
#include "dense/tolvane/geometry.hpp"
#include "dense/tolvane/hull.hpp"
#include "dense/tolvane/object_run.hpp"
#include "dense/tolvane/pyramid.hpp"
#include "dense/tolvane/record.hpp"
#include "dense/tolvane/record_arrays.hpp"
#include "dense/tolvane/views.hpp"
#include "dense/tolvane/finish.hpp"
#include "dense/tolvane/regions.hpp"
#include "dense/tolvane/settings.hpp"
#include "glue/convert/arrays.hpp"
#include "glue/convert/depth.hpp"
#include "glue/convert/eigen.hpp"
#include "glue/convert/mesh.hpp"
#include "glue/convert/sequence.hpp"
#include "glue/glue.hpp"
#include "glue/host.hpp"
#include "platform/gpu/device.hpp"

namespace velmora::tolvane {
struct ObjectReconstruction;
struct ObjectMesh;
struct ObjectFrame;
}

namespace velmora::tolvane_py {

namespace nb = nanobind;
namespace tv = velmora::tolvane;

glue::Settings<tv::Settings>& settings();
nb::handle module();
void set_module(nb::handle m);
using glue::numpy;
using glue::print_fn;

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

nb::object doubles_py(const std::vector<double>& v);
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
// and velmora.core.gpu's available. `fennik` gives the record object handed to replaced
// steps (asked for only when one runs); `rec` and `host` must outlive the table.
tv::PyramidServices pyramid_services(std::function<nb::object()> fennik, const tv::ObjectRecord& rec,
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
  // The visual hull's calls: simplify gets no progress, texture_mesh no cancel or patch
  // and the engine's own photograph source as `hires`, write_obj no origin; the writers
  // get the texture's corners as the engine moved them into the floor frame.
  bool hull = false;
};
// The current finishing's objects, which the wrappers of its replaced steps read (set
// with Finishing::In around tv::finish; unset: the engine's values are converted).
using Finishing = glue::Current<FinishPy>;
// The finishing steps as the host holds them now (needs the interpreter lock): the
// engine's own, each replaced module function wrapped; texturing's and tosmire's
// constants read from their modules. tosmire is loaded only with `holes`, texturing only
// with `texture` (their steps are then the engine's and never run).
tv::FinishServices finish_services(bool holes = true, bool texture = true);
// Only the other modules' steps of `sv` (meshing's, tosmire's with `holes`, texturing's
// with `texture`) as the host holds them now. Needs the interpreter lock.
void apply_outside_steps(tv::FinishServices& sv, bool holes, bool texture);
// The ordered result dictionary of a scan: `info`'s entries (the host's dictionary when
// given, else r.info), then ply, tris, seconds, texture_dir, patched_faces.
nb::object scan_result_py(const tv::ScanResult& r, nb::handle info = nb::handle());

// ---------------------------------------------------------------- host steps
// The body of a wrapper around a host's replacement: counted, under the interpreter lock.
using glue::hosted;

// ---------------------------------------------------------------- the run's objects
using glue::has_key;
using glue::loaded_module;
using glue::py_dict;
using glue::py_list;
// A text or os.PathLike object (a folder), as against a list of photographs.
bool is_path_like(nb::handle x);
// pathlib.Path of an object, or of a path's file-system bytes.
nb::object to_path(nb::handle x);
nb::object path_py(const std::string& p);
// The str() of each item.
std::set<std::string> text_set(nb::handle it);
// The photo list after conversion: the caller's own entry (of `given`, a list or an unset
// object) wherever a photograph passed through unchanged, else the converted path's text.
nb::list converted_files_py(nb::handle given, const std::vector<std::string>& files,
                            const std::vector<std::string>& done);
// Paths as the interpreter's texts, and back in their file-system form.
nb::list paths_py(const std::vector<std::string>& v);
std::vector<std::string> paths_of(nb::handle seq);

// A record of `cls` (R, C, f, K, X, k, paths, origin, epsg, _wh; nobs and ang with
// `with_obs` when the record has both).
nb::object record_py(const tv::ObjectRecord& r, nb::handle cls, bool with_obs);
// A reconstruction dictionary (as `reconstruct` gives it) and a normalize_frame tuple.
tv::ObjectReconstruction reconstruction_of(nb::handle r);
tv::ObjectFrame frame_result_of(nb::handle res);

// (n, 3) rows of `dtype` copied into an Eigen matrix; None refused.
using glue::typed_rows;
// Faces as int32 rows: ValueError for an index beyond int32 or a count not of threes.
using glue::faces32_of;
// A mesh dictionary (V, F, rgb; normals when present or `need_normals`).
tv::ObjectMesh mesh_of(nb::handle mesh, bool need_normals);
// A mesher's result dictionary: V, F, rgb and normals as rows of three of any shape
// (rgb and normals may be absent or None).
tv::ObjectMesh mesher_mesh_of(nb::handle d);
// The mesh dictionary without the fragments `cut` drops (`F` the mesh's faces as an array,
// `n` its vertex count): a copy whose faces are renumbered in their own dtype and whose
// per-vertex arrays (V, rgb, normals, when of n rows) keep the kept rows.
nb::dict mesh_cut_py(nb::handle mesh, nb::handle F, tv::FragmentCut&& cut, long long n);
// Colours as an array of one-byte unsigned numbers (others converted to uint8).
nb::object bytes_py(nb::handle rgb);
// Depth or other maps by view as a dictionary of arrays.
nb::dict maps_py(const std::vector<std::pair<int, cv::Mat>>& m);
// Masks by view as a dictionary of boolean arrays.
nb::dict masks_py(const tv::Masks& ms);
// sorvil.fuse's depth maps (depth, None, float16 cost) and boolean masks.
std::pair<nb::dict, nb::dict> fuse_inputs_py(const tv::DepthMaps& maps, const tv::Masks& masks);
// The (xyz, rgb) cloud a replaced fuse returned.
sorvil::FusedCloud fused_of(nb::handle xyz, nb::handle rgb);
// An owned copy of an array as a matrix of `dtype`; float16 costs of any array-like (cast
// to float16) as their IEEE half bits.
using glue::owned_mat;
cv::Mat half_bits_of(nb::handle a);
// A host's DepthSet as the engine's result, its fields looked up once: views (the Python
// views put in `views`, their arrays in `keep`), maps (float32 depths and normals, float16
// or float costs as half bits) and masks (nonzero pixels); with `whole` also its sources
// and refs, and its devices, seconds, res_m and fennik_zg where it has them (else none,
// 0). Nothing else is read.
sorvil::DepthResult host_depth_set_of(nb::handle ds, bool whole, nb::object& views,
                                      std::vector<nb::object>& keep);
// A device of a host's device list (the engine's own, or anything with name and
// global_mem_size).
gpu::Device device_of(nb::handle d);

// Texture results as the dictionary texturing's writers read, and back; a patch as
// its mask and colours.
inline nb::object tex_py(const texturing::TextureResult& r) { return glue::texture_py(r); }
inline texturing::TextureResult tex_of(nb::handle t) { return glue::texture_of(t); }
nb::object patch_py(const texturing::TexturePatch* p);
// The finishing's views of dmaps' keys (in dmaps' order) and their depth maps; the arrays
// stay alive in `keep`.
struct FinishViews {
  std::deque<sorvil::View> store;
  texturing::ViewSet set;
  texturing::MapSet maps;
};
void finish_views_of(nb::handle views, nb::handle dmaps, FinishViews& out, std::vector<nb::object>& keep);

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
