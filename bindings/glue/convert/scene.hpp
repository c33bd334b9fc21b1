#pragma once
// Cameras and reconstructions between the host's records and the engine's scene types.
// - A reconstruction record (the `Fennik` record load_fennik makes, or any object with
//   the same attributes): R and K (n x 3 x 3), C (n x 3) and f (n) as array-likes; the
//   camera count is the rows of C.
// - A camera record as build_cams makes it: K, R0 and C0 required; path, w, h and sig
//   taken when present.
#include <nanobind/nanobind.h>

#include <vector>

#include "glue/convert/args.hpp"
#include "scene/reconstruction.hpp"

namespace velmora::glue {
namespace nb = nanobind;

// The cameras' geometry of a reconstruction record (R, C, f, K; no paths, no image
// sizes). ValueError when R, K or f are short of the rows of C.
scene::Cameras cameras_from_record(nb::handle rec);

// A reconstruction record as the control-point functions read it: one camera per path
// (its text), R and K per camera as 3 x 3 arrays, C as rows of three, f broadcast over
// the cameras; the points when `with_points`. No origin or EPSG code.
scene::Reconstruction reconstruction_from_record(nb::handle rec, bool with_points);
// Puts the cameras' C and R and the points on the record as new float64 arrays.
void reconstruction_to_record(const scene::Reconstruction& r, nb::handle rec);

// A camera record; f is K(0,0), the record carries no refined focal length.
scene::Camera camera_from_py(nb::handle c);
scene::Cameras cameras_from_py(nb::handle seq);
// The initial poses of camera records: R0 and C0 as R and C, with `with_path` the path's
// text and with `with_K` the matrix K (f its K(0,0)), read in that order; nothing else.
scene::Cameras initial_poses_from_py(nb::handle seq, bool with_path, bool with_K = false);
// A new `cam_class` instance as build_cams makes it (meta, path, w, h, K, R0, C0, sig);
// with a metadata record its path, w, h and pos_sigma are the record's own objects.
nb::object camera_to_py(const scene::Camera& c, nb::handle cam_class, nb::handle meta);
// The same of every camera, with the metadata record of the same position in `metas`.
nb::list cameras_to_py(const scene::Cameras& cams, nb::handle cam_class, nb::handle metas);
// What build_cams gives, (cameras, origin as two numbers, EPSG code), as a reconstruction
// without points (ValueError for another origin).
scene::Reconstruction built_cams_from_py(nb::handle built);

// As arguments (glue/convert/args.hpp): camera records, and their starting poses with K.
template <>
inline constexpr auto arg_from<scene::Cameras> = &cameras_from_py;
struct StartCameras : scene::Cameras {};
template <>
inline constexpr auto arg_from<StartCameras> =
    [](nb::handle a) { return StartCameras{initial_poses_from_py(a, false, true)}; };

}  // namespace velmora::glue
