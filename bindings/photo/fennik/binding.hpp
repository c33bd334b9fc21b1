#pragma once
// velmora.photo.fennik's binding, one extension from the files of this folder:
// module.cpp (load, imports, settings), cameras.cpp (cameras, features, pairs,
// matching, tracks, camera model, failure text), solver.cpp (triangulation, filters,
// ground plane, lm_schur), ba.cpp (bundle adjustment, resection) and driver.cpp
// (run_fennik with its control points and height source, its checkpoint functions, the
// archive, the command line).
#include <nanobind/nanobind.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/tuple.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "glue/convert/arrays.hpp"
#include "glue/convert/args.hpp"
#include "glue/convert/bundle.hpp"
#include "glue/convert/eigen.hpp"
#include "glue/convert/features.hpp"
#include "glue/convert/records.hpp"
#include "glue/convert/scene.hpp"
#include "glue/convert/solve.hpp"
#include "glue/glue.hpp"
#include "glue/host.hpp"
#include "photo/fennik/control.hpp"
#include "photo/fennik/driver.hpp"
#include "photo/fennik/features.hpp"
#include "photo/fennik/matching.hpp"
#include "photo/fennik/pairs.hpp"
#include "photo/fennik/settings.hpp"

namespace velmora::fennik_py {
namespace nb = nanobind;
namespace glue = velmora::glue;
namespace fk = velmora::fennik;
using namespace nb::literals;
using Cameras = velmora::scene::Cameras;
using Tracks = std::vector<fk::Track>;

// velmora.photo.fennik itself.
nb::handle module();
// An attribute of the module as it stands now.
inline nb::object mod_attr(const char* name) { return nb::borrow(module()).attr(name); }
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

// Leaves the summaries of a solve on bundle_adjust as last_drimble / last_hctl.
void publish_summaries(const std::optional<fennik::ControlFitSummary>& drimble,
                       const std::optional<fennik::HeightControlSummary>& hctl);

}  // namespace velmora::fennik_py
