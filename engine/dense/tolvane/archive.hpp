#pragma once
// The object-mode archive "fennik.npz": a reconstruction in the object frame as the mesh
// driver stores it and the mesh and visual-hull drivers reuse it. Plain NumPy arrays
// only: the photo paths are fixed-width unicode, never pickled objects.
#include <string>

#include "dense/tolvane/record.hpp"

namespace velmora::tolvane {

// Writes the entries R, C, f, K, X, k, paths, origin (zeros), epsg (0), nobs, ang (both
// only when the record has them), then reg, as an uncompressed archive under a temporary
// name renamed over `path`. The paths are stored absolute (made so against the current
// folder), so the archive can be reused from anywhere. ValueError for a path that cannot
// be stored as text, OSError when the file cannot be written.
void save_archive(const std::string& path, const ObjectRecord& rec);

// Reads an archive written by save_archive, or by an earlier version without reg, nobs or
// ang. The cameras take R, C, f, K and k as stored and the paths as text; origin and epsg
// are zeros whatever the archive holds; `wh` is each photograph's stored size from its
// file header (orientation not applied); nobs and ang are set only when both are there;
// `reg` is the archived indices, or every photograph when the archive has none.
// KeyError "<name> is not a file in the archive" for a missing R, C, f, K, X, k or paths;
// ValueError naming the file for an entry of pickled objects, a text or shape the record
// cannot take, or a reg index outside the photographs; the header reader's error for a
// photograph that cannot be read.
ObjectRecord load_archive(const std::string& path);

}  // namespace velmora::tolvane
