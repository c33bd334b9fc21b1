#pragma once
// One raster band resampled onto a north-up grid of a projected system through GDAL's
// warper, without reading the band into memory.
#include <opencv2/core.hpp>

#include <span>
#include <string>

namespace velmora {

struct WarpGrid {
  int epsg = 0;              // the grid's coordinate system
  double left = 0, top = 0;  // north-west corner
  double cell = 1;           // square cells
  int rows = 0, cols = 0;
};

// Band `band` of the raster at `path`, bilinearly resampled onto `grid`; NaN where the
// source gives nothing (outside it, or only nodata around). The file's declared nodata
// value is honoured; when it declares none, the void marker of `void_markers` that the
// source holds where the grid needs it (the most frequent) counts as nodata instead. RuntimeError
// with GDAL's message when the file cannot be opened or warped, ValueError for an EPSG code the
// coordinate library does not know or a missing band.
cv::Mat warp_band(const std::string& path, int band, const WarpGrid& grid,
                  std::span<const double> void_markers = {});

}  // namespace velmora
