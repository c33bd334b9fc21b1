#include "base/warp.hpp"

#include <cpl_conv.h>
#include <cpl_error.h>
#include <cpl_string.h>
#include <gdal.h>
#include <gdalwarper.h>
#include <ogr_srs_api.h>

#include <cmath>
#include <limits>
#include <memory>
#include <mutex>
#include <vector>

#include "base/errors.hpp"

namespace velmora {

namespace {

// GDAL's messages stay with the caller: quiet handler for this thread while we work.
struct QuietErrors {
  QuietErrors() {
    CPLPushErrorHandler(CPLQuietErrorHandler);
    CPLErrorReset();
  }
  ~QuietErrors() { CPLPopErrorHandler(); }
};

std::string last_error(const std::string& fallback) {
  const char* m = CPLGetLastErrorMsg();
  return (m && *m) ? std::string(m) : fallback;
}

struct Markers {
  std::vector<float> values;
};

// Clears the validity bit of every source pixel that holds a void marker or NaN.
int void_masker(void* arg, int /*bands*/, GDALDataType type, int, int, int nx, int ny,
                GByte** images, int /*is_float*/, void* mask) {
  if (type != GDT_Float32) return CE_Failure;
  const auto* mk = static_cast<const Markers*>(arg);
  const float* px = reinterpret_cast<const float*>(images[0]);
  auto* bits = static_cast<GUInt32*>(mask);
  const size_t n = (size_t)nx * (size_t)ny;
  for (size_t i = 0; i < n; ++i) {
    const float v = px[i];
    bool bad = std::isnan(v);
    for (float m : mk->values) bad = bad || v == m;
    if (bad) bits[i >> 5] &= ~(0x01u << (i & 0x1f));
  }
  return CE_None;
}

}  // namespace

cv::Mat warp_band(const std::string& path, int band, const WarpGrid& grid,
                  std::span<const double> void_markers) {
  static std::once_flag once;
  std::call_once(once, [] { GDALAllRegister(); });
  QuietErrors quiet;

  std::unique_ptr<void, void (*)(void*)> src(GDALOpenEx(path.c_str(), GDAL_OF_RASTER | GDAL_OF_READONLY,
                                                        nullptr, nullptr, nullptr),
                                             [](void* p) { if (p) GDALClose(p); });
  if (!src) throw RuntimeError(last_error(path + ": not recognized as a supported file format"));
  if (band < 1 || band > GDALGetRasterCount(src.get()))
    throw ValueError(path + ": has no band " + std::to_string(band));
  GDALRasterBandH sb = GDALGetRasterBand(src.get(), band);
  int has_nd = 0;
  const double nd = GDALGetRasterNoDataValue(sb, &has_nd);

  std::unique_ptr<void, void (*)(void*)> srs(OSRNewSpatialReference(nullptr),
                                             [](void* p) { if (p) OSRDestroySpatialReference(p); });
  if (OSRImportFromEPSG(srs.get(), grid.epsg) != OGRERR_NONE)
    throw ValueError("invalid EPSG code: EPSG:" + std::to_string(grid.epsg));
  char* wkt = nullptr;
  OSRExportToWkt(srs.get(), &wkt);
  std::string dst_wkt = wkt ? wkt : "";
  CPLFree(wkt);

  GDALDriverH mem = GDALGetDriverByName("MEM");
  std::unique_ptr<void, void (*)(void*)> dst(
      GDALCreate(mem, "", grid.cols, grid.rows, 1, GDT_Float32, nullptr),
      [](void* p) { if (p) GDALClose(p); });
  if (!dst) throw RuntimeError(last_error("cannot create the destination grid"));
  double gt[6] = {grid.left, grid.cell, 0.0, grid.top, 0.0, -grid.cell};
  GDALSetGeoTransform(dst.get(), gt);
  GDALSetProjection(dst.get(), dst_wkt.c_str());
  const double nan = std::numeric_limits<double>::quiet_NaN();
  GDALRasterBandH db = GDALGetRasterBand(dst.get(), 1);
  GDALSetRasterNoDataValue(db, nan);
  GDALFillRaster(db, nan, 0);

  void* tr = GDALCreateGenImgProjTransformer2(src.get(), dst.get(), nullptr);
  if (!tr) throw RuntimeError(last_error(path + ": no transformation to EPSG:" + std::to_string(grid.epsg)));
  GDALWarpOptions* wo = GDALCreateWarpOptions();
  Markers markers;
  wo->hSrcDS = src.get();
  wo->hDstDS = dst.get();
  wo->nBandCount = 1;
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
  if (has_nd) {
    wo->padfSrcNoDataReal = static_cast<double*>(CPLMalloc(sizeof(double)));
    wo->padfSrcNoDataReal[0] = nd;
  } else {
    for (double v : void_markers) markers.values.push_back((float)v);
    wo->pfnSrcValidityMaskFunc = void_masker;
    wo->pSrcValidityMaskFuncArg = &markers;
  }
  wo->papszWarpOptions = CSLSetNameValue(wo->papszWarpOptions, "INIT_DEST", "NO_DATA");

  CPLErr err = CE_Failure;
  GDALWarpOperationH op = GDALCreateWarpOperation(wo);
  if (op) {
    err = GDALChunkAndWarpImage(op, 0, 0, grid.cols, grid.rows);
    GDALDestroyWarpOperation(op);
  }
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
