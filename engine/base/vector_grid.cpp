/*
 * Converts in both directions between integer label matrices and polygons, staging the data in
 * GDAL in-memory datasets. Both public functions register the drivers, build a raster carrying the
 * grid's geotransform and copy pixels into it. One then polygonizes into a temporary vector layer
 * and exports the shapes as WKB; the other parses GeoJSON, burns it over a raster preloaded with
 * the fill value and reads the pixels back. Datasets and parsed geometries belong to scoped
 * objects, so a thrown error still releases them.
 */
#include "base/vector_grid.hpp"

#include <cmath>
#include <mutex>

#include <gdal.h>
#include <gdal_alg.h>
#include <ogr_api.h>

#include "base/errors.hpp"

namespace velmora {
namespace {

// Has to run before any driver lookup by name; call_once lets concurrent callers wait for a single
// registration.
void gdal_once() {
  static std::once_flag flag;
  std::call_once(flag, [] { GDALAllRegister(); });
}

struct DatasetCloser {
  void operator()(void* d) const {
    if (d) GDALClose(d);
  }
};
using Dataset = std::unique_ptr<void, DatasetCloser>;

Dataset mem_raster(int W, int H, GDALDataType t, const GridGeo& geo) {
  GDALDriverH mem = GDALGetDriverByName("MEM");
  if (!mem) throw RuntimeError("GDAL has no MEM driver");
  Dataset ds(GDALCreate(mem, "", W, H, 1, t, nullptr));
  if (!ds) throw RuntimeError(std::string("cannot create a raster: ") + CPLGetLastErrorMsg());
  // Row 0 lies at the north edge, hence the negative row step: with x0 = 100, y1 = 200 and cell =
  // 2, the corner of row 3, column 1 is (102, 194).
  double gt[6] = {geo.x0, geo.cell, 0.0, geo.y1, 0.0, -geo.cell};
  GDALSetGeoTransform(ds.get(), gt);
  return ds;
}

std::string gdal_error(const char* what) { return std::string(what) + ": " + CPLGetLastErrorMsg(); }

}  // namespace

std::vector<LabelPolygon> polygonize_labels(const cv::Mat& lab, const GridGeo& geo) {
  gdal_once();
  std::vector<LabelPolygon> out;
  const int H = lab.rows, W = lab.cols;
  if (H == 0 || W == 0) return out;
  // The zero spacings passed to GDALRasterIO mean tightly packed rows, so a view into a larger
  // matrix is cloned first.
  cv::Mat labc = lab.isContinuous() ? lab : lab.clone();
  cv::Mat mask = labc >= 0;  // 255 where labelled
  Dataset src = mem_raster(W, H, GDT_Int32, geo), msk = mem_raster(W, H, GDT_Byte, geo);
  GDALRasterBandH band = GDALGetRasterBand(src.get(), 1);
  GDALRasterBandH mband = GDALGetRasterBand(msk.get(), 1);
  if (GDALRasterIO(band, GF_Write, 0, 0, W, H, labc.data, W, H, GDT_Int32, 0, 0) != CE_None ||
      GDALRasterIO(mband, GF_Write, 0, 0, W, H, mask.data, W, H, GDT_Byte, 0, 0) != CE_None)
    throw RuntimeError(gdal_error("cannot fill a raster"));
  GDALDriverH vmem = GDALGetDriverByName("Memory");
  if (!vmem) throw RuntimeError("GDAL has no Memory driver");
  Dataset vds(GDALCreate(vmem, "", 0, 0, 0, GDT_Unknown, nullptr));
  if (!vds) throw RuntimeError(gdal_error("cannot create a vector layer"));
  OGRLayerH layer = GDALDatasetCreateLayer(vds.get(), "regions", nullptr, wkbPolygon, nullptr);
  OGRFieldDefnH fd = OGR_Fld_Create("label", OFTInteger);
  OGR_L_CreateField(layer, fd, TRUE);
  OGR_Fld_Destroy(fd);
  // Pixels with mask 0 are skipped, which keeps negative labels out; the label is written to field
  // 0, the one created above.
  if (GDALPolygonize(band, mband, layer, 0, nullptr, nullptr, nullptr) != CE_None)
    throw RuntimeError(gdal_error("polygonize failed"));
  OGR_L_ResetReading(layer);
  OGRFeatureH f;
  while ((f = OGR_L_GetNextFeature(layer)) != nullptr) {
    OGRGeometryH g = OGR_F_GetGeometryRef(f);
    if (g) {
      LabelPolygon p;
      p.label = OGR_F_GetFieldAsInteger(f, 0);
      p.wkb.resize(OGR_G_WkbSize(g));
      // The feature owns this geometry, so its bytes must be copied out before OGR_F_Destroy.
      OGR_G_ExportToWkb(g, wkbNDR, reinterpret_cast<unsigned char*>(p.wkb.data()));
      out.push_back(std::move(p));
    }
    OGR_F_Destroy(f);
  }
  return out;
}

cv::Mat rasterize_geojson(const std::vector<std::pair<std::string, int>>& geoms, int H, int W,
                          const GridGeo& geo, int fill) {
  gdal_once();
  cv::Mat out(H, W, CV_32S, cv::Scalar(fill));
  if (H == 0 || W == 0 || geoms.empty()) return out;
  std::vector<OGRGeometryH> gs;
  std::vector<double> vals;
  // Holds a reference to gs, so geometries appended later are freed too, even when a later text
  // fails to parse.
  struct Free {
    std::vector<OGRGeometryH>& v;
    ~Free() {
      for (auto g : v) OGR_G_DestroyGeometry(g);
    }
  } guard{gs};
  for (const auto& [text, value] : geoms) {
    OGRGeometryH g = OGR_G_CreateGeometryFromJson(text.c_str());
    if (!g) throw ValueError("a geometry cannot be built: " + text.substr(0, 200));
    gs.push_back(g);
    vals.push_back(value);
  }
  Dataset ds = mem_raster(W, H, GDT_Int32, geo);
  GDALRasterBandH band = GDALGetRasterBand(ds.get(), 1);
  // Preloads the fill value, so cells that no geometry covers read back unchanged.
  GDALRasterIO(band, GF_Write, 0, 0, W, H, out.data, W, H, GDT_Int32, 0, 0);
  int bands[1] = {1};
  if (GDALRasterizeGeometries(ds.get(), 1, bands, (int)gs.size(), gs.data(), nullptr, nullptr,
                              vals.data(), nullptr, nullptr, nullptr) != CE_None)
    throw ValueError(gdal_error("rasterize failed"));
  if (GDALRasterIO(band, GF_Read, 0, 0, W, H, out.data, W, H, GDT_Int32, 0, 0) != CE_None)
    throw RuntimeError(gdal_error("cannot read a raster"));
  return out;
}

}  // namespace velmora
