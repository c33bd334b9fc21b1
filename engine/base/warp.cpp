/*
 * Warps one band of a raster file into a float matrix, going through an in-memory GDAL destination
 * whose pixels start as NaN. The same source-to-destination transformer serves twice: first to
 * find which part of the source the grid covers, when a void marker has to be detected, and then
 * to drive the warp itself. GDAL objects without a scoped owner are released by hand, so the order
 * of cleanup and error checks matters. Failures are reported with GDAL's last message, or a
 * fallback text if there is none.
 */
#include "base/warp.hpp"

#include <cpl_conv.h>
#include <cpl_error.h>
#include <cpl_string.h>
#include <gdal.h>
#include <gdalwarper.h>

#include <cmath>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <algorithm>
#include <vector>

#include "base/crs.hpp"
#include "base/errors.hpp"

namespace velmora {

namespace {

// GDAL's messages stay with the caller: quiet handler for this thread while we work.
struct QuietErrors {
  QuietErrors() {
    CPLPushErrorHandler(CPLQuietErrorHandler);
    // Clears any earlier message, so last_error cannot report a failure that happened before this
    // call.
    CPLErrorReset();
  }
  ~QuietErrors() { CPLPopErrorHandler(); }
};

std::string last_error(const std::string& fallback) {
  const char* m = CPLGetLastErrorMsg();
  return (m && *m) ? std::string(m) : fallback;
}

// Which void marker the source holds inside the window the grid needs (the most
// frequent one), read in strips so that the band is never held whole.
std::optional<double> find_marker(GDALRasterBandH band, void* tr, const WarpGrid& grid,
                                  std::span<const double> markers) {
  // Maps a lattice of 33 x 33 grid points back into source pixels and scans their bounding box. A
  // lattice is used rather than the four corners because a reprojected edge can curve beyond them.
  if (markers.empty()) return std::nullopt;
  std::vector<double> x, y, z;
  const int steps = 32;
  for (int i = 0; i <= steps; ++i)
    for (int j = 0; j <= steps; ++j) {
      x.push_back((double)grid.cols * j / steps);
      y.push_back((double)grid.rows * i / steps);
      z.push_back(0.0);
    }
  std::vector<int> ok(x.size());
  // TRUE selects destination to source; the coordinates are overwritten in place, and ok flags the
  // points that could be transformed.
  GDALGenImgProjTransform(tr, TRUE, (int)x.size(), x.data(), y.data(), z.data(), ok.data());
  double x0 = 1e300, x1 = -1e300, y0 = 1e300, y1 = -1e300;
  for (size_t k = 0; k < x.size(); ++k) {
    if (!ok[k] || !std::isfinite(x[k]) || !std::isfinite(y[k])) continue;
    x0 = std::min(x0, x[k]), x1 = std::max(x1, x[k]);
    y0 = std::min(y0, y[k]), y1 = std::max(y1, y[k]);
  }
  const int W = GDALGetRasterBandXSize(band), H = GDALGetRasterBandYSize(band);
  // The bounds start inverted and stay so when no point was usable, meaning there is nothing to
  // scan.
  if (x0 > x1) return std::nullopt;
  // One source pixel of margin for the bilinear neighbours.
  const int c0 = std::max(0, (int)std::floor(std::max(-1.0, x0)) - 1),
            c1 = std::min(W, (int)std::ceil(std::min((double)W + 1, x1)) + 1);
  const int r0 = std::max(0, (int)std::floor(std::max(-1.0, y0)) - 1),
            r1 = std::min(H, (int)std::ceil(std::min((double)H + 1, y1)) + 1);
  if (c0 >= c1 || r0 >= r1) return std::nullopt;
  // Caps a strip at 2^22 pixels, or 16 MiB of floats, but keeps at least one row: a window 10000
  // columns wide is read 419 rows at a time.
  const int strip = std::max(1, (int)std::min<long long>(r1 - r0, (1LL << 22) / (c1 - c0)));
  std::vector<float> buf((size_t)(c1 - c0) * (size_t)strip);
  std::vector<long long> count(markers.size(), 0);
  for (int r = r0; r < r1; r += strip) {
    const int n = std::min(strip, r1 - r);
    if (GDALRasterIO(band, GF_Read, c0, r, c1 - c0, n, buf.data(), c1 - c0, n, GDT_Float32, 0, 0) !=
        CE_None)
      throw RuntimeError(last_error("cannot read the DEM"));
    // Markers are narrowed to float because the pixels were read as float; a double such as 0.1
    // would otherwise never match its stored value. A NaN marker matches nothing.
    for (size_t k = 0; k < (size_t)(c1 - c0) * (size_t)n; ++k)
      for (size_t m = 0; m < markers.size(); ++m)
        if (buf[k] == (float)markers[m]) ++count[m];
  }
  // Strict comparison, so on a tie the marker listed first wins; a marker that never occurs is not
  // returned.
  size_t best = 0;
  for (size_t m = 1; m < markers.size(); ++m)
    if (count[m] > count[best]) best = m;
  if (count[best] == 0) return std::nullopt;
  return markers[best];
}

}  // namespace

cv::Mat warp_band(const std::string& path, int band, const WarpGrid& grid,
                  std::span<const double> void_markers) {
  static std::once_flag once;
  std::call_once(once, [] { GDALAllRegister(); });
  // Declared before the datasets, so it is destroyed after them and their closing stays quiet as
  // well.
  QuietErrors quiet;

  std::unique_ptr<void, void (*)(void*)> src(
      GDALOpenEx(path.c_str(), GDAL_OF_RASTER | GDAL_OF_READONLY, nullptr, nullptr, nullptr),
      [](void* p) {
        if (p) GDALClose(p);
      });
  if (!src) throw RuntimeError(last_error(path + ": not recognized as a supported file format"));
  if (band < 1 || band > GDALGetRasterCount(src.get()))
    throw ValueError(path + ": has no band " + std::to_string(band));
  GDALRasterBandH sb = GDALGetRasterBand(src.get(), band);
  int has_nd = 0;
  const double nd = GDALGetRasterNoDataValue(sb, &has_nd);

  const std::string dst_wkt = crs::epsg_wkt(grid.epsg);

  GDALDriverH mem = GDALGetDriverByName("MEM");
  std::unique_ptr<void, void (*)(void*)> dst(
      GDALCreate(mem, "", grid.cols, grid.rows, 1, GDT_Float32, nullptr), [](void* p) {
        if (p) GDALClose(p);
      });
  if (!dst) throw RuntimeError(last_error("cannot create the destination grid"));
  double gt[6] = {grid.left, grid.cell, 0.0, grid.top, 0.0, -grid.cell};
  GDALSetGeoTransform(dst.get(), gt);
  GDALSetProjection(dst.get(), dst_wkt.c_str());
  const double nan = std::numeric_limits<double>::quiet_NaN();
  GDALRasterBandH db = GDALGetRasterBand(dst.get(), 1);
  GDALSetRasterNoDataValue(db, nan);
  GDALFillRaster(db, nan, 0);

  void* tr = GDALCreateGenImgProjTransformer2(src.get(), dst.get(), nullptr);
  if (!tr)
    throw RuntimeError(
        last_error(path + ": no transformation to EPSG:" + std::to_string(grid.epsg)));
  std::optional<double> marker;
  // A declared nodata value takes precedence, and the scan is then skipped. The transformer is a
  // raw handle, so it has to be freed here if the scan throws.
  if (!has_nd) {
    try {
      marker = find_marker(sb, tr, grid, void_markers);
    } catch (...) {
      GDALDestroyGenImgProjTransformer(tr);
      throw;
    }
  }
  GDALWarpOptions* wo = GDALCreateWarpOptions();
  wo->hSrcDS = src.get();
  wo->hDstDS = dst.get();
  wo->nBandCount = 1;
  // GDALDestroyWarpOptions releases these arrays with GDAL's own allocator, so they must come from
  // CPLMalloc, not new.
  wo->panSrcBands = static_cast<int*>(CPLMalloc(sizeof(int)));
  wo->panSrcBands[0] = band;
  wo->panDstBands = static_cast<int*>(CPLMalloc(sizeof(int)));
  wo->panDstBands[0] = 1;
  wo->eResampleAlg = GRA_Bilinear;
  wo->eWorkingDataType = GDT_Float32;
  wo->pfnTransformer = GDALGenImgProjTransform;
  wo->pTransformerArg = tr;
  wo->padfDstNoDataReal = static_cast<double*>(CPLMalloc(sizeof(double)));
  wo->padfDstNoDataReal[0] = nan;
  if (has_nd || marker) {
    wo->padfSrcNoDataReal = static_cast<double*>(CPLMalloc(sizeof(double)));
    wo->padfSrcNoDataReal[0] = has_nd ? nd : *marker;
  }
  // Makes the warper start each destination chunk from the NaN nodata value, so pixels without a
  // source contribution remain NaN.
  wo->papszWarpOptions = CSLSetNameValue(wo->papszWarpOptions, "INIT_DEST", "NO_DATA");

  CPLErr err = CE_Failure;
  GDALWarpOperationH op = GDALCreateWarpOperation(wo);
  if (op) {
    err = GDALChunkAndWarpImage(op, 0, 0, grid.cols, grid.rows);
    GDALDestroyWarpOperation(op);
  }
  // The operation uses the transformer, so it is destroyed first. The result is checked only after
  // all three are released, so the throw leaks none of them.
  GDALDestroyGenImgProjTransformer(tr);
  wo->pTransformerArg = nullptr;
  GDALDestroyWarpOptions(wo);
  if (!op || err != CE_None) throw RuntimeError(last_error(path + ": the warp failed"));

  cv::Mat out(grid.rows, grid.cols, CV_32F);
  if (grid.rows > 0 && grid.cols > 0 &&
      GDALRasterIO(db, GF_Read, 0, 0, grid.cols, grid.rows, out.data, grid.cols, grid.rows,
                   GDT_Float32, 0, 0) != CE_None)
    throw RuntimeError(last_error("cannot read the warped grid"));
  return out;
}

}  // namespace velmora
