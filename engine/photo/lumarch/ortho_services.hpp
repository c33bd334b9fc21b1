#pragma once
// The engine's own implementation of every step of orthorectify that a host may replace:
// the grey images and the dense sweep, the DEM prior and the fill beyond the points, the
// flattening of low-texture ground, the cross-strip reliability, the view geometry, the
// memory figures and the decoded-photograph cache. A host that replaces nothing runs the
// whole orthophoto in the engine, the surface never leaving it between steps.
#include "photo/lumarch/dense/gray.hpp"
#include "photo/lumarch/ortho.hpp"

namespace velmora::lumarch {

// The table of engine steps for one run. The steps keep references to `rec`, `in`,
// `host` and `s`, which must outlive the table. The preparation's steps (load_prep,
// save_prep) keep and find nothing: a host with a checkpoint supplies them.
OrthoServices engine_services(const OrthoRecord& rec, const OrthoInput& in, OrthoHost& host,
                              const OrthoSettings& s);

// The tiles an earlier run finished, from the checkpoint's tile archive: none without an
// active store, without the orthophoto file, with an archive of another fingerprint `key`
// or without a finished list of (tx, ty) rows, or when the orthophoto cannot be read at
// the last finished tile; the coverage totals with it when stored.
std::optional<TileResume> load_tile_resume(CheckpointStore* ck, const std::string& key,
                                           const std::string& out_path, long long W, long long H);

// The grey images of the record for the sweep at the `target` ground pixel, read with
// the engine's own metadata reader, lens maps and radial terms (`meta`: brasken's
// constants the metadata reader follows).
GraySet record_gray(const OrthoRecord& rec, const brasken::Settings& meta, double target);

// The decoded-photograph cache of the record for an output cell of `res` metres, within
// `budget` bytes.
std::shared_ptr<ImageSource> photo_cache(const OrthoRecord& rec, const OrthoSettings& s, double res,
                                         long long budget);

}  // namespace velmora::lumarch
