#pragma once
// The bundle adjustment's control between Python and the engine: the control dictionary
// prepare_ba makes (X, obs as (image, u, v, point) and the optional sigmas sxy, sz, smark,
// sdz), the height-control dictionary (idx, z and the optional sig, sdz), the
// summaries a solve leaves (last_drimble, last_hctl), and a phase's checkpoint.
#include <nanobind/nanobind.h>

#include <map>
#include <string>

#include "base/npz.hpp"
#include "glue/convert/args.hpp"
#include "photo/fennik/control.hpp"
#include "photo/fennik/driver.hpp"
#include "photo/fennik/driver_checkpoint.hpp"
#include "photo/fennik/height_source.hpp"
#include "photo/fennik/triangulation.hpp"

namespace velmora::glue {
namespace nb = nanobind;

// Every value flattened as rows of three coordinates (ValueError otherwise).
fennik::Points3 points3_from_py(nb::handle a);
template <>
inline constexpr auto arg_from<fennik::Points3> = &points3_from_py;
// An absent or None sigma keeps the engine's default; the others are read as
// numpy.float64(v). An empty X gives no rows.
fennik::ControlConstraints control_constraints_from_py(nb::handle d);
fennik::HeightControl height_control_from_py(nb::handle d);
// numpy.float64(v) as a double, as the host's values were always read.
double np_float64(nb::handle v);

// {"X", "err_mark", "obs" as (image, point) tuples, "shift", "dz"} and
// {"dz", "n", "median", "nmad", "rmse"}.
nb::dict control_fit_to_py(const fennik::ControlFitSummary& s);
nb::dict height_summary_to_py(const fennik::HeightControlSummary& h);

// A run's control points, the ControlInput dictionary ("drimbles", "marks" and "crs",
// "auto" when absent, None for none).
fennik::ControlInput control_input_from_py(nb::handle d);
// A run's height source, the dictionary of "path", "crs", "sigma" and "hold" (None: the
// engine's default; a sigma or hold that is no number is a TypeError here), with the
// texts of the path and system as given.
fennik::HeightSource height_source_from_py(nb::handle d);

// The named parts of a checkpoint (the keyword arguments of _ba_save), each read by the
// kind the engine gives its name: an unknown name is refused as it comes, None parts are
// absent.
std::map<std::string, fennik::BaPart> ba_parts_from_py(nb::handle extra);
// A stored checkpoint as _ba_load gives it: the stored entries `raw` as arrays, with
// "tracks" added and "phase", "sf", "k" (a tuple) and "rng" (json.loads of the state) as
// plain values.
nb::dict ba_checkpoint_to_py(const fennik::BaCheckpoint& c, NpzArchive&& raw);

}  // namespace velmora::glue
