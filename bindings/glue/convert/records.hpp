#pragma once
// Paths, lens data and brasken's Meta records between Python and the engine (camera
// records: glue/convert/scene.hpp). One rule each:
// - a path is whatever os.fsencode takes (text, bytes, path object); an embedded NUL
//   byte is refused with ValueError, since the C library would stop there and open
//   some other file;
// - lens data: None or empty means none; otherwise at least nine numbers (fx, fy, dcx,
//   dcy, k1, k2, p1, p2, k3), of which the first nine are used.
#include <nanobind/nanobind.h>

#include <optional>
#include <string>
#include <vector>

#include "photo/brasken/meta.hpp"
#include "photo/fennik/cameras.hpp"
#include "photo/fennik/features.hpp"

namespace velmora::glue {
namespace nb = nanobind;

std::string fs_path(nb::handle path);
// The file-system bytes of a path back as the interpreter's text (os.fsdecode).
nb::object fs_decode(const std::string& path);
// str(os.fspath(path)): a text or path-like object as its text.
std::string fspath_text(nb::handle path);

std::optional<brasken::Dewarp> dewarp_from_py(nb::handle d);

// Every field of a record made by read_meta (dist_unknown may be absent: false).
brasken::MetaRecord meta_from_py(nb::handle m);
// The fields the camera model and the features read: path (file-system form), w, h,
// dewarp.
brasken::MetaRecord meta_camera_from_py(nb::handle m);
// What the 2D mosaic's preparing and seam building read: the camera fields and gsd.
brasken::MetaRecord meta_mosaic_from_py(nb::handle m);
// What build_cams reads (roll may be absent: 0).
fennik::CamMeta cam_meta_from_py(nb::handle m);
// The same of a sequence of records, every position read before the rest of any record;
// the records themselves are appended to `recs`.
std::vector<fennik::CamMeta> cam_metas_from_py(nb::handle metas, std::vector<nb::object>& recs);
// What the features read of camera records (their `meta` records, as meta_camera_from_py),
// with each camera's path as text appended to `paths`.
std::vector<fennik::FeatureMeta> feature_metas_from_py(nb::handle cams,
                                                       std::vector<std::string>& paths);
// A new `meta_class` instance with the fields in record order; `path` is the caller's
// text of the path.
nb::object meta_to_py(const brasken::MetaRecord& r, nb::handle meta_class, nb::handle path);
// The same of every record, each with its path's text.
nb::list metas_to_py(const std::vector<brasken::MetaRecord>& recs, nb::handle meta_class);

}  // namespace velmora::glue
