/*
 * Resamples a raster onto a north-up grid that covers it and writes a GeoTIFF. The source's affine
 * transform gives the pixel size and the covering box, these fix the size and origin of the
 * output, and GDAL's warper then fills the whole grid. When the warp or the final close fails, the
 * output is removed before the exception leaves.
 */
#include "geodata/pelsor/warp.hpp"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <system_error>

#include <gdal.h>
#include <gdalwarper.h>
#include <ogr_spatialref.h>

#include "base/errors.hpp"
#include "base/raster.hpp"

namespace velmora::pelsor {

void warp_file(const std::string& src_path, const std::string& dst, const std::string& crs_wkt) {
  raster::Raster src = raster::Raster::open(src_path);
  const raster::Affine T = src.transform();
  const int w = src.width(), h = src.height(), nb = src.count();
  if (nb < 1) throw ValueError(src_path + ": no bands");
  std::string wkt = src.crs_wkt();
  if (!crs_wkt.empty()) {
    // Definitions only: no file or network look-up from a caller's text.
    OGRSpatialReference srs;
    if (srs.SetFromUserInput(crs_wkt.c_str(),
                             OGRSpatialReference::SET_FROM_USER_INPUT_LIMITATIONS) != OGRERR_NONE)
      throw ValueError("Invalid projection: " + crs_wkt);
    char* w = nullptr;
    srs.exportToWkt(&w);
    wkt = w ? w : "";
    // exportToWkt allocates the text, so it is freed here once wkt holds a copy.
    CPLFree(w);
  }
  // Pixel size of the source along its own axes; the covering box of its four corners.
  const double px = std::hypot(T.a, T.d), py = std::hypot(T.b, T.e);
  // The negated comparison refuses NaN as well as zero.
  if (!(px > 0) || !(py > 0)) throw ValueError(src_path + ": degenerate geotransform");
  double xs[4], ys[4];
  int k = 0;
  for (int r : {0, h})
    for (int c : {0, w}) xs[k] = T.a * c + T.b * r + T.c, ys[k] = T.d * c + T.e * r + T.f, ++k;
  const double left = *std::min_element(xs, xs + 4), right = *std::max_element(xs, xs + 4);
  const double bottom = *std::min_element(ys, ys + 4), top = *std::max_element(ys, ys + 4);
  raster::CreateSpec spec;
  // The 1e-9 absorbs rounding noise: a ratio of 100.0000000001 stays at 100 columns, while 100.2
  // still gives 101.
  spec.width = std::max(1, (int)std::ceil((right - left) / px - 1e-9));
  spec.height = std::max(1, (int)std::ceil((top - bottom) / py - 1e-9));
  spec.bands = nb;
  spec.gdal_type = src.gdal_type(1);
  spec.transform = raster::Affine::from_origin(left, top, px, py).to_gdal();
  spec.crs_wkt = wkt;
  spec.nodata = src.nodata(1);
  const bool byte_rgb = (nb == 3 || nb == 4) && spec.gdal_type == GDT_Byte;
  const bool alpha = byte_rgb && nb == 4;
  {
    std::error_code ec;
    std::filesystem::remove(dst, ec);
  }
  raster::Profile prof{
      "GTiff",
      {"TILED=YES", "BLOCKXSIZE=512", "BLOCKYSIZE=512", "COMPRESS=DEFLATE", "BIGTIFF=IF_SAFER"}};
  if (byte_rgb) prof.options.push_back("PHOTOMETRIC=RGB");
  if (alpha) prof.options.push_back("ALPHA=YES");
  raster::Raster out = raster::Raster::create(dst, spec, prof);
  for (int b = 1; b <= nb; ++b) {
    GDALRasterBandH sb = GDALGetRasterBand((GDALDatasetH)src.handle(), b);
    GDALRasterBandH db = GDALGetRasterBand((GDALDatasetH)out.handle(), b);
    GDALSetRasterColorInterpretation(db, GDALGetRasterColorInterpretation(sb));
  }
  GDALWarpOptions* wo = GDALCreateWarpOptions();
  wo->hSrcDS = src.handle();
  wo->hDstDS = out.handle();
  // Nearest copies values, so a single band gains no blended ones.
  wo->eResampleAlg = nb == 1 ? GRA_NearestNeighbour : GRA_Bilinear;
  // Alpha is named through its own option below and stays out of the band list: four byte bands
  // give nwarp 3 and alpha band 4.
  const int nwarp = alpha ? 3 : nb;
  wo->nBandCount = nwarp;
  // GDALDestroyWarpOptions releases these arrays with CPLFree, hence CPLMalloc rather than new.
  wo->panSrcBands = (int*)CPLMalloc(sizeof(int) * nwarp);
  wo->panDstBands = (int*)CPLMalloc(sizeof(int) * nwarp);
  for (int b = 0; b < nwarp; ++b) wo->panSrcBands[b] = wo->panDstBands[b] = b + 1;
  if (alpha) wo->nSrcAlphaBand = wo->nDstAlphaBand = 4;
  if (spec.nodata) {
    wo->padfSrcNoDataReal = (double*)CPLMalloc(sizeof(double) * nwarp);
    wo->padfDstNoDataReal = (double*)CPLMalloc(sizeof(double) * nwarp);
    for (int b = 0; b < nwarp; ++b)
      wo->padfSrcNoDataReal[b] = wo->padfDstNoDataReal[b] = *spec.nodata;
  }
  // A rotated source leaves the corners of the grid uncovered; those pixels keep this initial
  // value, nodata if the source has one and 0 otherwise.
  wo->papszWarpOptions =
      CSLSetNameValue(wo->papszWarpOptions, "INIT_DEST", spec.nodata ? "NO_DATA" : "0");
  wo->pTransformerArg = GDALCreateGenImgProjTransformer2(src.handle(), out.handle(), nullptr);
  CPLErr e = wo->pTransformerArg ? CE_None : CE_Failure;
  if (e == CE_None) {
    wo->pfnTransformer = GDALGenImgProjTransform;
    GDALWarpOperation op;
    e = op.Initialize(wo);
    if (e == CE_None) e = op.ChunkAndWarpImage(0, 0, spec.width, spec.height);
    // GDALDestroyWarpOptions does not free the transformer, so it is released by hand.
    GDALDestroyGenImgProjTransformer(wo->pTransformerArg);
  }
  // Copied before the cleanup, since later GDAL calls can replace the last error.
  std::string msg = CPLGetLastErrorMsg();
  GDALDestroyWarpOptions(wo);
  if (e != CE_None) {
    out = raster::Raster();
    std::error_code ec;
    std::filesystem::remove(dst, ec);
    throw RuntimeError(src_path + ": cannot warp north-up: " + msg);
  }
  try {
    // GDAL may write cached blocks only on closing, so a write error can first appear here.
    out.close();
  } catch (...) {
    std::error_code ec;
    std::filesystem::remove(dst, ec);
    throw;
  }
}

}  // namespace velmora::pelsor
