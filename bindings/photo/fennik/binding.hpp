#pragma once
// velmora.photo.fennik's binding, one extension from the files of this folder:
// module.cpp (load, imports, settings), cameras.cpp (cameras, features, pairs,
// matching, tracks, camera model, failure text), solver.cpp (triangulation, filters,
// ground plane, lm_schur), ba.cpp (bundle adjustment, resection) and driver.cpp
// (run_fennik, its checkpoint functions, the archive, the command line).
#include <nanobind/nanobind.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "photo/fennik/control.hpp"
#include "photo/fennik/driver.hpp"
#include "photo/fennik/features.hpp"
#include "photo/fennik/matching.hpp"
#include "photo/fennik/pairs.hpp"
#include "photo/fennik/settings.hpp"

namespace velmora::fennik_py {
namespace nb = nanobind;

// velmora.photo.fennik itself.
nb::handle module();
// An attribute of the module as it stands now, and a text as a Python str.
inline nb::object mod_attr(const char* name) { return nb::borrow(module()).attr(name); }
inline nb::object text_py(const std::string& s) { return nb::str(s.c_str(), s.size()); }
// The module's settings table read into Settings (needs the interpreter lock).
fennik::Settings read_settings();

void bind_cameras(nb::module_& m);
void bind_solver(nb::module_& m);
void bind_ba(nb::module_& m);
void bind_driver(nb::module_& m);

// The run's stores behind the checkpoint object `ck` (through the module's `resume`; none
// for None) and the footprint geometry of the oblique pairing (through
// velmora.core.footprint) as the host's factories; each store may be used and dropped
// without the interpreter lock.
void fill_stores(fennik::DriverHost& host, nb::handle ck);
// velmora.core.footprint's constants as the loaded module holds them now (through its
// settings table); of a host's own footprint module only FAR_RANGE is read.
footprint::Settings footprint_settings();

// The control-point side of a run given a true `drimble` argument: loads the drimble
// module (its failure ends the run) and fills the host's control hooks.
void fill_control(fennik::DriverHost& host, fennik::DriverSettings& ds, nb::handle drimble);

// The height source of a run given a true `lidar` argument (a LiDAR cloud through
// fenwor); fills the run's fingerprint item and the host's height hooks.
void fill_lidar(fennik::RunInput& in, fennik::DriverHost& host, nb::handle lidar);

// Leaves the summaries of a solve on bundle_adjust as last_drimble / last_hctl.
void publish_summaries(const std::optional<fennik::ControlFitSummary>& drimble,
                       const std::optional<fennik::HeightControlSummary>& hctl);

}  // namespace velmora::fennik_py
