#pragma once
// The orthophoto's values between Python and the engine: surfaces, reliability grids,
// the stored preparation and finished tiles and the other steps' results
// (ortho_convert.cpp); the arguments, the record, the depth grids of the occluders and
// the constants of every module the orthophoto's engine runs (ortho_args.cpp).
#include <nanobind/nanobind.h>

#include <memory>
#include <optional>
#include <string>

#include "photo/lumarch/common.hpp"
#include "photo/lumarch/ortho.hpp"
#include "photo/lumarch/ortho_services.hpp"

namespace velmora::lumarch_py {

// A surface tuple as an owned, checked engine surface. `what` names the argument in
// messages; a host's tuple (anything but "dsm") is checked part by part first.
lm::Dsm dsm_of(nb::handle t, const std::string& what);
nb::object dsm_py(const lm::Dsm& d);
// The reliability dictionary (x0, y1, cell, r, sup) both ways.
lm::RelGrid rel_of(nb::handle g);
nb::object rel_py(const lm::RelGrid& r);

// The state `_load_prep` gives (None: nothing stored) and the finished tiles
// `_load_tiles` gives.
std::optional<lm::PrepState> prep_state(nb::object st);
std::optional<lm::TileResume> tile_resume(nb::object r);

// The keyword values of `_save_prep` for a preparation.
struct PrepArgs {
  nb::object dsm, rel, rim, seam_f, seam_saved, gain3, vig, plane3, gamma3;
};
PrepArgs prep_args(const lm::OrthoServices::PrepSave& ps);

// flatten_lowtex's result (dsm, regions, share, mask) with the attributes it leaves on
// the function `fl` (last_water, last_thresholds, last_dry).
lm::Lowtex lowtex_of(nb::handle r, nb::handle fl);
// extend_dsm's result (dsm, fill, box, info); None: nothing extended.
std::optional<lm::Extended> extended_of(nb::handle r);
// The module's ImageCache object as the renderer's photograph source: each call takes the
// interpreter lock for the lookup; the cache decodes without it.
std::shared_ptr<lm::ImageSource> image_source(nb::object cache);

// _view_boxes' boxes and oblique_info's (flags, largest ground pixel) as the view
// geometry; _mem_status' (total or None, free) as (free, total, 0 when unknown).
lm::ViewGeometry view_geometry(nb::handle boxes, nb::handle oblique);
std::pair<long long, long long> mem_figures(nb::handle status);

// ---- the run's inputs (ortho_args.cpp)

// The arguments of orthorectify as given.
struct OrthoArgs {
  nb::handle out_path, res, dense, dsm_path, crop, seam, rim, rel_path, dsm_in, dsm_override,
      dsm_overlay, occluders, seam_geojson, seam_edit, dsm_ready, dsm_done, ck, ck_key, fill_dem;
};
// The engine's input of the arguments, each checked as it is read; `ck_on` tells whether
// the checkpoint object is given and active.
lm::OrthoInput ortho_input(const OrthoArgs& a, nb::handle fennik, bool& ck_on);

// The reconstruction record as the driver reads it.
lm::OrthoRecord ortho_record(nb::handle fennik);
// The occluders dictionary {photograph: (depth grid, scale)}, every entry checked before
// any is converted.
std::shared_ptr<lm::OccluderMap> occluders_of(nb::handle d);

// The constants of lumarch and of every module its orthophoto runs, as the host holds
// them now (lumarch's checked).
lm::OrthoSettings ortho_settings();

}  // namespace velmora::lumarch_py
