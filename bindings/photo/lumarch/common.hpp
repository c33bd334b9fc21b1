#pragma once
// What the lumarch binding files share: the settings table, the module handle and the
// conversions between the module's Python values and the engine's.
#include <nanobind/nanobind.h>

#include <array>
#include <string>
#include <vector>

#include "glue/glue.hpp"
#include "photo/lumarch/dsm/dsm.hpp"
#include "photo/lumarch/dsm/extend.hpp"
#include "photo/lumarch/dense/views.hpp"
#include "photo/lumarch/footprints.hpp"
#include "photo/lumarch/repair/repair.hpp"
#include "photo/lumarch/settings.hpp"

#include "glue/convert/arrays.hpp"
#include "glue/convert/scene.hpp"

namespace velmora::lumarch_py {
namespace nb = nanobind;
namespace lm = velmora::lumarch;

// The module constants as they stand now; the operations that read the checked ones
// call Check().
lm::Settings settings();
nb::handle module();
using glue::numpy;
// float(x) and int(x), as the interpreter converts.
double py_float(nb::handle x);
long long py_int(nb::handle x);
// str(x).
using glue::str_text;
// list(seq), as the interpreter makes it.
nb::list as_list(nb::handle seq);

using glue::contiguous;
using glue::doubles;
// (n, 3) float64 points of an array-like (its first three columns).
lm::Points points3(nb::handle a);
// The file-system text of a path object.
std::string fs_path(nb::handle p);

// A module attribute as it stands now, by its path from the module ("INFO",
// "g.read_meta").
nb::object module_attr(const std::string& path);
// The record's photograph paths in camera order: their file-system text, or str() of
// each with `text`.
std::vector<std::string> record_paths(nb::handle fennik, bool text = false);

// A surface tuple: Python parts kept (for returning them unchanged) and engine views.
struct DsmParts {
  nb::object x0, y1, Z, res, support;  // as given
  nb::object Zc, Sc;                   // contiguous float32 heights, uint8 support
  lm::Dsm dsm;                         // views of Zc and Sc
};
// Unpacks five items (ValueError as the interpreter's unpacking gives otherwise).
DsmParts dsm_parts(nb::handle dsm, bool allow_f64 = false);

// The record's image sizes (its memo, or read now and stored as `_wh`).
nb::object image_sizes(nb::handle fennik);
// The same as (width, height) pairs in camera order.
std::vector<std::array<double, 2>> record_sizes(nb::handle fennik);

// The DEM argument and the frame it is read in.
lm::DemSource dem_source(nb::handle dem);
lm::Frame dem_frame(nb::handle fennik);
// velmora.core.footprint's switches as they stand now.
lm::FootprintSwitches footprint_switches();
// velmora.core.adaptive's switches (and its noise constants when `noise` is asked), read
// now.
lm::Adaptive adaptive_state(bool noise = false);

// progress when truthy, else silent.
Progress say_fn(nb::handle progress);

// The extension's facts as a dict in their order.
nb::dict facts_dict(const Facts& f);

// The render-preparation and tile checkpoints of orthorectify (the module's _load_prep,
// _save_prep and _load_tiles).
nb::object load_prep(nb::handle ck, nb::handle key, nb::handle progress);
void save_prep_reported(nb::handle ck, nb::handle key, nb::handle progress, nb::handle dsm,
                        nb::handle rel, nb::handle rim, nb::handle seam_f, nb::handle seam_saved,
                        nb::handle gain3, nb::handle vig, nb::handle plane3, nb::handle gamma3);
nb::object load_tiles(nb::handle ck, nb::handle key, nb::handle out_path, nb::handle W,
                      nb::handle H);

void bind_record(nb::module_& m);
void bind_dsm(nb::module_& m);
void bind_images(nb::module_& m);
void bind_extend(nb::module_& m);
void bind_cache(nb::module_& m);
void bind_checkpoint(nb::module_& m);
void bind_dense(nb::module_& m);
void bind_repair(nb::module_& m);
void bind_ortho(nb::module_& m);

}  // namespace velmora::lumarch_py
