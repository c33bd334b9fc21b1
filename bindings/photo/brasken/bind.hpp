#pragma once
// The parts of brasken's binding, each adding its functions to the module.
#include "glue/glue.hpp"
#include "photo/brasken/settings.hpp"

namespace velmora::brasken {
struct MosaicSettings;
}

namespace velmora::brasken_py {

// The shared photo basics: metadata (`read_meta` and the XMP/EXIF readers), the camera
// model with the undistortion-map cache, features, listing, priority and seam grid.
void bind_meta(nanobind::module_& m, const glue::Settings<brasken::Settings>& settings);
void bind_camera(nanobind::module_& m);
void bind_features(nanobind::module_& m, const glue::Settings<brasken::Settings>& settings);
void bind_listing(nanobind::module_& m, const glue::Settings<brasken::Settings>& settings);

// Pair selection, pair matching in map metres and the similarity adjustment of the fast
// 2D mode. Reads the load-time defaults from the module's attributes, so call it after
// the settings are defined.
void bind_placement(nanobind::module_& m, const glue::Settings<brasken::Settings>& settings);

// Prepared photographs, warping, the prepared-photo cache, colour balance and seam
// building of the fast 2D mode; reads the settings table at every call.
void bind_mosaic(nanobind::module_& m, const glue::Settings<brasken::Settings>& settings);
// The colour balance and seam building part of it (called by bind_mosaic).
void bind_mosaic_seams(nanobind::module_& m, const glue::Settings<brasken::Settings>& settings);

// The constants seam building reads, as the modules hold them now: brasken's,
// radiometry's (PLANE among them), the seam module's and whether the seams follow the
// consensus (seams' CONS with VELMORA_SEAM_CONSENSUS_2D read now). Call after
// bind_mosaic.
void read_seam_settings(brasken::MosaicSettings& ms);

// The 2D mosaic driver `run` and the command line (`main`, `cli`).
void bind_driver(nanobind::module_& m, const glue::Settings<brasken::Settings>& settings);

}  // namespace velmora::brasken_py
