#pragma once
// The orthophoto's values between Python and the engine: surfaces, reliability grids,
// run facts, the stored preparation and finished tiles, the record, the depth grids of
// the occluders, and the constants of every module the orthophoto's engine runs.
#include <nanobind/nanobind.h>

#include <memory>
#include <optional>
#include <string>

#include "photo/lumarch/common.hpp"
#include "photo/lumarch/ortho.hpp"
#include "photo/lumarch/ortho_services.hpp"

namespace velmora::lumarch_py {

// A copy the engine may keep: contiguous, of the given type.
cv::Mat owned(nb::handle a, const char* dtype);
// A view of a C-contiguous array that holds the array (released under the interpreter
// lock, from whichever thread drops the last reference).
cv::Mat held_view(nb::object arr);
// The matrix as a new array (raveled for a vector); None when empty.
nb::object opt_mat(const cv::Mat& m, bool vector = false);

// A surface tuple as an owned, checked engine surface. `what` names the argument in
// messages; a host's tuple (anything but "dsm") is checked part by part first.
lm::Dsm dsm_of(nb::handle t, const std::string& what);
nb::object dsm_py(const lm::Dsm& d);
// The reliability dictionary (x0, y1, cell, r, sup) both ways.
lm::RelGrid rel_of(nb::handle g);
nb::object rel_py(const lm::RelGrid& r);
// A dictionary of plain values as facts, in its order.
Facts facts_of(nb::handle d);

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

// The reconstruction record as the driver reads it.
lm::OrthoRecord ortho_record(nb::handle fennik);
// The occluders dictionary {photograph: (depth grid, scale)}, every entry checked before
// any is converted.
std::shared_ptr<lm::OccluderMap> occluders_of(nb::handle d);

// The constants of lumarch and of every module its orthophoto runs, as the host holds
// them now (lumarch's checked).
lm::OrthoSettings ortho_settings();

}  // namespace velmora::lumarch_py
