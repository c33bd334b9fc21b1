#pragma once
// The engine's own implementation of every step of orthorectify that a host may replace:
// the grey images and the dense sweep, the DEM prior and the fill beyond the points, the
// flattening of low-texture ground, the cross-strip reliability, the view geometry, the
// memory figures and the decoded-photograph cache. A host that replaces nothing runs the
// whole orthophoto in the engine, the surface never leaving it between steps.
#include "photo/lumarch/ortho.hpp"

namespace velmora::lumarch {

// The table of engine steps for one run. The steps keep references to `rec`, `in`,
// `host` and `s`, which must outlive the table. The checkpoint steps (load_prep,
// save_prep, load_tiles) keep and find nothing: a host with a checkpoint supplies them.
OrthoServices engine_services(const OrthoRecord& rec, const OrthoInput& in, OrthoHost& host,
                              const OrthoSettings& s);

// The decoded-photograph cache of the record for an output cell of `res` metres, within
// `budget` bytes.
std::shared_ptr<ImageSource> photo_cache(const OrthoRecord& rec, const OrthoSettings& s,
                                         double res, long long budget);

}  // namespace velmora::lumarch
