// Base-map tiles of the true orthophoto: a Web-Mercator XYZ folder {z}/{y}/{x}.jpg at zoom
// 16 to 18, optionally moved by a similarity about the area centre and with some tiles left out.
#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>

#include <gdal_priv.h>
#include <gdalwarper.h>
#include <ogr_spatialref.h>
#include <opencv2/imgcodecs.hpp>

#include "simflight.hpp"

namespace fs = std::filesystem;

namespace simflight {

// Puts a changed geotransform over the ortho, then warps that view into one in-memory tile at a
// time. A failed open, warp or read throws, and tiles already written stay on disk.
void write_xyz(const std::string& ortho_path, const std::string& dir, const Options& o) {
  GDALAllRegister();
  std::unique_ptr<GDALDataset> src(
      static_cast<GDALDataset*>(GDALOpen(ortho_path.c_str(), GA_ReadOnly)));
  if (!src) throw std::runtime_error("cannot open " + ortho_path);
  double g[6];
  src->GetGeoTransform(g);
  const int w = src->GetRasterXSize(), h = src->GetRasterYSize();
  // The base map shows the content of point p at S(p) = c + s·R(rot)·(p − c) + (de, dn).
  const double cx = g[0] + 0.5 * w * g[1], cy = g[3] + 0.5 * h * g[5];
  // Elements 0 and 1 are the east and north shift in map units, 2 the rotation in degrees, 3 the
  // scale; 0, 0, 0, 1 leaves the map unmoved.
  const double s = o.xyz_similarity[3], th = o.xyz_similarity[2] * M_PI / 180.0;
  const double A = s * std::cos(th), B = -s * std::sin(th), D = s * std::sin(th), E = A;
  // Solved so that the centre lands on itself plus the shift: A·cx + B·cy + C = cx + de.
  const double C = cx + o.xyz_similarity[0] - A * cx - B * cy,
               F = cy + o.xyz_similarity[1] - D * cx - E * cy;
  GDALDriver* vrt_drv = GetGDALDriverManager()->GetDriverByName("VRT");
  // The VRT copy refers to the source pixels, so src must outlive it.
  std::unique_ptr<GDALDataset> moved(
      vrt_drv->CreateCopy("", src.get(), FALSE, nullptr, nullptr, nullptr));
  // Applies S after g. The column and row steps are only turned and scaled; C and F enter the
  // origin alone.
  double mg[6] = {A * g[0] + B * g[3] + C, A * g[1] + B * g[4], A * g[2] + B * g[5],
                  D * g[0] + E * g[3] + F, D * g[1] + E * g[4], D * g[2] + E * g[5]};
  moved->SetGeoTransform(mg);

  OGRSpatialReference utm, ll, merc;
  utm.importFromWkt(src->GetProjectionRef());
  ll.importFromEPSG(4326);
  merc.importFromEPSG(3857);
  // Keeps longitude first, so after the transform xs holds longitudes and ys latitudes.
  ll.SetAxisMappingStrategy(OAMS_TRADITIONAL_GIS_ORDER);
  utm.SetAxisMappingStrategy(OAMS_TRADITIONAL_GIS_ORDER);
  char* merc_wkt = nullptr;
  merc.exportToWkt(&merc_wkt);
  std::unique_ptr<OGRCoordinateTransformation> ct(OGRCreateCoordinateTransformation(&utm, &ll));
  // Corners of the unmoved ortho, so the similarity does not change which tiles are considered.
  double xs[4] = {g[0], g[0], g[0] + w * g[1], g[0] + w * g[1]};
  double ys[4] = {g[3], g[3] + h * g[5], g[3], g[3] + h * g[5]};
  ct->Transform(4, xs, ys);
  const double lo0 = *std::min_element(xs, xs + 4), lo1 = *std::max_element(xs, xs + 4);
  const double la0 = *std::min_element(ys, ys + 4), la1 = *std::max_element(ys, ys + 4);
  GDALDriver* mem = GetGDALDriverManager()->GetDriverByName("MEM");
  const double O = M_PI * 6378137.0;
  for (int z = 16; z <= 18; ++z) {
    const double n = std::ldexp(1.0, z);
    auto col = [&](double lon) { return (long long)std::floor((lon + 180.0) / 360.0 * n); };
    auto row = [&](double lat) {
      return (long long)std::floor((1.0 - std::asinh(std::tan(lat * M_PI / 180.0)) / M_PI) / 2.0 *
                                   n);
    };
    // Rows count from the north, so the highest latitude gives the lowest row. One tile of margin
    // is added on each side.
    const long long x0 = col(lo0) - 1, x1 = col(lo1) + 1, y0 = row(la1) - 1, y1 = row(la0) + 1;
    const double ext = 2 * O / n;
    for (long long x = x0; x <= x1; ++x)
      for (long long y = y0; y <= y1; ++y) {
        // z * 1000003 + x differs for each zoom and column, as x stays below 2^18. The top 53 bits
        // become a fraction below 1, so a drop of 1 omits everything.
        if (o.xyz_drop > 0 &&
            (double)(hash3(o.seed ^ 0x78797a, z * 1000003LL + x, y) >> 11) * 0x1.0p-53 < o.xyz_drop)
          continue;
        std::unique_ptr<GDALDataset> t(mem->Create("", 256, 256, 3, GDT_Byte, nullptr));
        // At zoom 16 a tile spans about 611.5 m, or 2.39 m per pixel.
        double tg[6] = {-O + x * ext, ext / 256, 0, O - y * ext, 0, -ext / 256};
        t->SetGeoTransform(tg);
        t->SetProjection(merc_wkt);
        if (GDALReprojectImage(moved.get(), nullptr, t.get(), nullptr, GRA_Bilinear, 0, 0.125,
                               nullptr, nullptr, nullptr) != CE_None)
          throw std::runtime_error("cannot warp a base-map tile");
        cv::Mat img(256, 256, CV_8UC3);
        // OpenCV encodes from blue-green-red order, while GDAL counts bands from 1.
        int bands[3] = {3, 2, 1};  // blue, green, red
        // Pixel step 3, line step 768 and band step 1 interleave the bands as img stores them.
        if (t->RasterIO(GF_Read, 0, 0, 256, 256, img.data, 256, 256, GDT_Byte, 3, bands, 3, 3 * 256,
                        1, nullptr) != CE_None)
          throw std::runtime_error("cannot read a base-map tile");
        std::vector<uint8_t> jpg;
        cv::imencode(".jpg", img, jpg, {cv::IMWRITE_JPEG_QUALITY, 90});
        fs::path p = fs::path(dir) / std::to_string(z) / std::to_string(y);
        fs::create_directories(p);
        fs::path f = p / (std::to_string(x) + ".jpg");
        // The temporary stream closes at the end of this statement, before the rename, so the
        // final name never shows a half-written tile.
        std::ofstream(f.string() + ".part", std::ios::binary)
            .write((const char*)jpg.data(), jpg.size());
        fs::rename(f.string() + ".part", f);
      }
  }
  CPLFree(merc_wkt);
}
}  // namespace simflight
