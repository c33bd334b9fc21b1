#pragma once
// A georeferenced raster resampled onto a north-up grid of the same coordinate system.
#include <string>

namespace velmora::pelsor {

// Warps `src` onto the north-up grid that covers it, with the source's pixel size, into a
// new GeoTIFF `dst` (tiled 512, DEFLATE; an existing `dst` is replaced). `crs_wkt` is the
// grid's system (empty: the source's). Bilinear for byte rasters of three or four bands
// (band 4 stays alpha), nearest for one band, bilinear otherwise.
void warp_file(const std::string& src, const std::string& dst, const std::string& crs_wkt = {});

}  // namespace velmora::pelsor
