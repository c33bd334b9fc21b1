#pragma once
// Finished-product conversions of the platform: a GeoTIFF made Cloud-Optimised in place.
#include <array>
#include <string>

#include "base/callbacks.hpp"

namespace velmora::products {

// Rewrites `path` as a Cloud-Optimised GeoTIFF (512 blocks, DEFLATE, overviews resampled
// with `resampling`) through a temporary file beside it that then replaces it. Answers
// false, with `path` untouched and no temporary left, when the conversion fails; the
// reason goes to `progress`. An empty `resampling` means "AVERAGE".
bool to_cog(const std::string& path, const std::string& resampling, const Progress& progress);

}  // namespace velmora::products

namespace velmora::products {

// A small picture of a raster for reports: PNG bytes of its first three bands (with band
// 4 as alpha when present) reduced so the longer side is at most `max_side`, the
// picture's size, and the raster's geotransform and size.
struct Thumbnail {
  std::string png;
  int width = 0, height = 0;
  int src_width = 0, src_height = 0;
  std::array<double, 6> geo{};
  std::string crs_wkt;  // empty when none
};
Thumbnail thumbnail(const std::string& path, int max_side);

}  // namespace velmora::products
