#pragma once
// Writing a measured correction into rasters: composed onto the geotransform in place,
// resampled north-up only when the result is rotated; the entry that measures, decides
// and corrects the orthophoto and its side rasters all or nothing; the report lines.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/callbacks.hpp"
#include "base/raster.hpp"
#include "photo/morvex/estimate.hpp"

namespace velmora::morvex {

// Resamples `src` north-up into `dst` in the coordinate system `crs_wkt` (empty: none).
using NorthUpWarp =
    std::function<void(const std::string& src, const std::string& dst, const std::string& crs_wkt)>;

// What one correction changed, so that it can be undone.
struct Undo {
  struct Entry {
    std::string path;
    raster::GeoTransform old;
    std::string original;  // the file before a north-up warp replaced it; empty: none
  };
  std::vector<Entry> entries;
  void restore() noexcept;  // newest first; best effort
  void discard() noexcept;  // drops the kept originals
};

// A × T written as the geotransform of `path`; warped north-up through `warp` when the
// result is rotated. With `undo`, the former geotransform and the file a warp replaces are
// kept there; without it the replaced file is gone. A failed warp or rename removes
// "<path>.bac.tmp".
void apply_affine(const std::string& path, const raster::Affine& A, const Progress& progress,
                  const NorthUpWarp& warp, Undo* undo = nullptr);

// Measures, decides and corrects. Entries of `others` that are empty, not regular files
// or repeats (by resolved path) are skipped. When correcting any raster fails, every
// raster corrected before is restored and the error is raised again.
Result align(const std::string& ortho_path, const std::vector<std::optional<std::string>>& others,
             const TileFetcher& fetch, const NorthUpWarp& warp, const Progress& progress,
             const Settings& s);

// The "too small to apply" decision and the lines of the outcome.
bool too_small(double scale, double shift, double rot_deg);
std::string applied_line(const Result& r);
// Report lines of a result that was not applied, and of one that was.
std::vector<std::string> summary_not_applied(const std::string& reason);
std::vector<std::string> summary_applied(long long zoom, double scale, double rot_deg,
                                         double shift_e, double shift_n, long long inliers,
                                         long long matches, double rms_m);

}  // namespace velmora::morvex
