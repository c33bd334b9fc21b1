// Side files: GeoTIFFs of the true surface and orthophoto, the LAS point cloud.
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include <gdal_priv.h>
#include <ogr_spatialref.h>

#include "simflight.hpp"

namespace simflight {
namespace fs = std::filesystem;

// Writes the bytes to a ".part" sibling and renames it over the target only after the write
// succeeded, so a failed write leaves an earlier file at that path as it was. The sibling shares
// the directory, which keeps the rename within one file system.
void write_file_atomic(const std::string& path, const std::string& data) {
  std::string tmp = path + ".part";
  {
    // The inner scope ends the stream's life, and so flushes and closes it, before the rename
    // below.
    std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
    if (!f) throw std::runtime_error("cannot write " + tmp);
    f.write(data.data(), static_cast<std::streamsize>(data.size()));
    if (!f) throw std::runtime_error("cannot write " + tmp);
  }
  fs::rename(tmp, path);
}

namespace {

// Returns an open dataset that the caller must hand to GDALClose. xmin and ymax are local
// coordinates; g.E0 and g.N0 shift them into the projected system.
GDALDataset* create_tiff(const std::string& path, const Georef& g, double xmin, double ymax,
                         double cell, int w, int h, int bands, GDALDataType type) {
  GDALAllRegister();
  GDALDriver* drv = GetGDALDriverManager()->GetDriverByName("GTiff");
  if (!drv) throw std::runtime_error("GDAL has no GTiff driver");
  char** opts = nullptr;
  opts = CSLSetNameValue(opts, "TILED", "YES");
  opts = CSLSetNameValue(opts, "BLOCKXSIZE", "512");
  opts = CSLSetNameValue(opts, "BLOCKYSIZE", "512");
  opts = CSLSetNameValue(opts, "COMPRESS", "DEFLATE");
  // Predictor 3 works on floating-point samples and 2 on integer differences, so the choice has to
  // follow the sample type.
  opts = CSLSetNameValue(opts, "PREDICTOR", type == GDT_Float32 ? "3" : "2");
  // The TIFF flavour is fixed at creation, before the compressed size is known, so GDAL decides
  // from the raw size.
  opts = CSLSetNameValue(opts, "BIGTIFF", "IF_SAFER");
  opts = CSLSetNameValue(opts, "NUM_THREADS", "ALL_CPUS");  // parallel DEFLATE
  if (bands == 3) opts = CSLSetNameValue(opts, "PHOTOMETRIC", "RGB");
  GDALDataset* ds = drv->Create(path.c_str(), w, h, bands, type, opts);
  CSLDestroy(opts);
  if (!ds) throw std::runtime_error("cannot create " + path);
  // Origin is the top left corner and rows run south, hence -cell. With cell 0.5, the corner of
  // column 2, row 3 lies at xmin + 1.0, ymax - 1.5 before the shift.
  double gt[6] = {g.E0 + xmin, cell, 0.0, g.N0 + ymax, 0.0, -cell};
  ds->SetGeoTransform(gt);
  OGRSpatialReference srs;
  srs.importFromEPSG(g.epsg);
  char* wkt = nullptr;
  srs.exportToWkt(&wkt);
  ds->SetProjection(wkt);
  CPLFree(wkt);
  return ds;
}

}  // namespace

// data must hold w * h values, row by row with the northernmost row first.
void write_geotiff_float(const std::string& path, const Georef& g, double xmin, double ymax,
                         double cell, int w, int h, const std::vector<float>& data, double nodata) {
  std::string tmp = path + ".part.tif";
  GDALDataset* ds = create_tiff(tmp, g, xmin, ymax, cell, w, h, 1, GDT_Float32);
  GDALRasterBand* b = ds->GetRasterBand(1);
  if (!std::isnan(nodata)) b->SetNoDataValue(nodata);  // NaN: no nodata tag
  CPLErr e =
      b->RasterIO(GF_Write, 0, 0, w, h, const_cast<float*>(data.data()), w, h, GDT_Float32, 0, 0);
  // Closing flushes the blocks, so it must precede the rename; it also comes before the error
  // check so that a failed write still releases the dataset.
  GDALClose(ds);
  if (e != CE_None) throw std::runtime_error("cannot write " + path);
  fs::rename(tmp, path);
}

void write_geotiff_rgb(const std::string& path, const Georef& g, double xmin, double ymax,
                       double cell, int w, int h, const std::vector<uint8_t>& rgb) {
  std::string tmp = path + ".part.tif";
  GDALDataset* ds = create_tiff(tmp, g, xmin, ymax, cell, w, h, 3, GDT_Byte);
  int bands[3] = {1, 2, 3};
  // The spacings describe interleaved RGB: 3 bytes to the next pixel, 3 * w to the next row, 1 to
  // the next band. With w = 4, green at column 2, row 1 is byte 12 + 6 + 1 = 19.
  CPLErr e = ds->RasterIO(GF_Write, 0, 0, w, h, const_cast<uint8_t*>(rgb.data()), w, h, GDT_Byte, 3,
                          bands, 3, 3 * static_cast<GSpacing>(w), 1);
  GDALClose(ds);
  if (e != CE_None) throw std::runtime_error("cannot write " + path);
  fs::rename(tmp, path);
}

namespace {
// Byte buffer that appends integers low byte first whatever the host order, and without struct
// padding: u16(0x1234) adds 0x34, then 0x12.
struct Buf {
  std::string b;
  void u8(uint8_t v) { b.push_back(static_cast<char>(v)); }
  void u16(uint16_t v) {
    for (int k = 0; k < 2; ++k) b.push_back(static_cast<char>((v >> (8 * k)) & 255));
  }
  void u32(uint32_t v) {
    for (int k = 0; k < 4; ++k) b.push_back(static_cast<char>((v >> (8 * k)) & 255));
  }
  void i32(int32_t v) { u32(static_cast<uint32_t>(v)); }
  void u64(uint64_t v) {
    for (int k = 0; k < 8; ++k) b.push_back(static_cast<char>((v >> (8 * k)) & 255));
  }
  void f64(double v) {
    uint64_t u;
    std::memcpy(&u, &v, 8);
    u64(u);
  }
  // Adds exactly n bytes, cutting long text and zero-filling short text, so the fields after it
  // keep their offsets.
  void text(const std::string& s, size_t n) {
    std::string t = s.substr(0, n);
    t.resize(n, '\0');
    b += t;
  }
};
}  // namespace

// Samples the scene, then builds header, CRS record and point records in separate buffers and
// joins them in that order. The version picks the point format, and with it the record length,
// header size and CRS encoding, so these must change together.
void write_las(const std::string& path, const Scene& s, const Georef& g, const Options& o) {
  const bool v14 = o.las_version == "1.4";
  const uint8_t fmt_id = v14 ? 7 : 3;
  const uint16_t rec = v14 ? 36 : 34;
  // points: one per spacing cell, jittered, on the true surface; heights above the sea
  // (take-off altitude plus the local height)
  struct P {
    double x, y, z;
    uint8_t r, g, b, cls;
  };
  std::vector<P> pts;
  // Seeded from the options, so the same seed and scene repeat the same cloud. x is drawn before
  // y; changing the order or number of draws moves later points.
  Rng rng(hash3(o.seed, 4242, 0));
  double sp = o.las_spacing;
  // Truncation drops a partial last cell: an extent of 10.3 at spacing 0.5 gives 20 cells.
  int nx = static_cast<int>((s.xmax() - s.x0) / sp), ny = static_cast<int>((s.ymax() - s.y0) / sp);
  pts.reserve(static_cast<size_t>(nx) * ny);
  for (int j = 0; j < ny; ++j)
    for (int i = 0; i < nx; ++i) {
      double x = s.x0 + (i + rng.uniform(0.05, 0.95)) * sp,
             y = s.y0 + (j + rng.uniform(0.05, 0.95)) * sp;
      auto c = s.colour(x, y);
      uint16_t k = s.cls_at(x, y);
      double z = s.height(x, y);
      // at the shore the nearest node may be water while the surface already rises
      if (k == kWater && std::abs(z - s.pond_level) > 1e-6) k = kGround;
      // Buildings are tested first because every value from kBuilding upwards is one, the excess
      // being its index. The results are LAS classes: 6 building, 5 high vegetation, 9 water, 11
      // road, 2 ground.
      uint8_t cl = k >= kBuilding ? 6 : k == kTree ? 5 : k == kWater ? 9 : k == kRoad ? 11 : 2;
      pts.push_back({x + g.E0, y + g.N0, z + o.takeoff_alt, static_cast<uint8_t>(c[0]),
                     static_cast<uint8_t>(c[1]), static_cast<uint8_t>(c[2]), cl});
    }
  double mn[3] = {1e300, 1e300, 1e300}, mx[3] = {-1e300, -1e300, -1e300};
  for (auto& p : pts) {
    double v[3] = {p.x, p.y, p.z};
    for (int k = 0; k < 3; ++k) {
      mn[k] = std::min(mn[k], v[k]);
      mx[k] = std::max(mx[k], v[k]);
    }
  }
  const double scale = 0.001;
  // Whole-metre offsets at or below the minimum keep the stored integers small and non-negative;
  // at 0.001 a signed 32-bit value reaches about 2147 km.
  double off[3] = {std::floor(mn[0]), std::floor(mn[1]), std::floor(mn[2])};

  // CRS record: a GeoTIFF key directory for 1.2, an OGC WKT for 1.4
  Buf vlr;
  std::string payload;
  uint16_t rid;
  if (v14) {
    OGRSpatialReference srs;
    srs.importFromEPSG(g.epsg);
    char* wkt = nullptr;
    srs.exportToWkt(&wkt);
    payload = wkt;
    // The terminating zero belongs to the record and is counted in its length.
    payload.push_back('\0');
    CPLFree(wkt);
    rid = 2112;
  } else {
    Buf k;
    uint16_t keys[][4] = {{1024, 0, 1, 1},
                          {1025, 0, 1, 1},
                          {3072, 0, 1, static_cast<uint16_t>(g.epsg)},
                          {3076, 0, 1, 9001},
                          {4099, 0, 1, 9001}};
    k.u16(1);
    k.u16(1);
    k.u16(0);
    // Must equal the number of rows in keys.
    k.u16(5);
    for (auto& e : keys)
      for (int q = 0; q < 4; ++q) k.u16(e[q]);
    payload = k.b;
    rid = 34735;
  }
  vlr.u16(0);
  vlr.text("LASF_Projection", 16);
  vlr.u16(rid);
  vlr.u16(static_cast<uint16_t>(payload.size()));
  vlr.text(v14 ? "OGC WKT" : "GeoKeyDirectoryTag", 32);
  vlr.b += payload;

  const uint16_t hsize = v14 ? 375 : 227;
  // Points start right after the one CRS record. For 1.2 that is 227 + 54 bytes of record header +
  // 48 of keys = 329.
  const uint32_t offset = hsize + static_cast<uint32_t>(vlr.b.size());
  Buf h;
  h.text("LASF", 4);
  h.u16(0);
  h.u16(v14 ? 16 : 0);  // WKT bit for 1.4
  h.text("", 16);
  h.u8(1);
  h.u8(v14 ? 4 : 2);
  h.text("simflight", 32);
  h.text("simflight", 32);
  h.u16(78);
  h.u16(2024);
  h.u16(hsize);
  h.u32(offset);
  h.u32(1);
  h.u8(fmt_id);
  h.u16(rec);
  uint64_t n = pts.size();
  // Point format 7 requires the old 32-bit counts to be zero; the real count goes into the 64-bit
  // fields further down.
  h.u32(v14 ? 0 : static_cast<uint32_t>(n));
  h.u32(v14 ? 0 : static_cast<uint32_t>(n));
  for (int k = 0; k < 4; ++k) h.u32(0);
  for (int k = 0; k < 3; ++k) h.f64(scale);
  for (int k = 0; k < 3; ++k) h.f64(off[k]);
  for (int k = 0; k < 3; ++k) {
    // The header stores the maximum before the minimum for each axis.
    h.f64(mx[k]);
    h.f64(mn[k]);
  }
  if (v14) {
    h.u64(0);  // waveform data
    h.u64(0);  // first extended record
    h.u32(0);
    h.u64(n);
    h.u64(n);
    for (int k = 0; k < 14; ++k) h.u64(0);
  }
  // Catches a field added or dropped above, which would shift everything after it.
  if (h.b.size() != hsize) throw std::runtime_error("LAS header size");
  Buf body;
  body.b.reserve(n * rec);
  for (size_t q = 0; q < pts.size(); ++q) {
    const P& p = pts[q];
    body.i32(static_cast<int32_t>(std::llround((p.x - off[0]) / scale)));
    body.i32(static_cast<int32_t>(std::llround((p.y - off[1]) / scale)));
    body.i32(static_cast<int32_t>(std::llround((p.z - off[2]) / scale)));
    // The weights sum to 256, so white gives 255 * 256 = 65280 and still fits 16 bits.
    uint16_t inten = static_cast<uint16_t>((p.r * 77 + p.g * 150 + p.b * 29));
    body.u16(inten);
    if (v14) {
      // Return 1 of 1: four bits for each number here, three bits in the older format below.
      body.u8(1 | (1 << 4));
      body.u8(0);
      body.u8(p.cls);
      body.u8(0);
      body.u16(0);  // scan angle
      body.u16(1);
    } else {
      body.u8(1 | (1 << 3));
      body.u8(p.cls);
      body.u8(0);
      body.u8(0);
      body.u16(1);
    }
    // Synthetic GPS time, rising by 0.1 ms per point.
    body.f64(static_cast<double>(q) * 1e-4);
    // 257 stretches 8 bits over the full 16: 255 becomes 65535.
    body.u16(static_cast<uint16_t>(p.r * 257));
    body.u16(static_cast<uint16_t>(p.g * 257));
    body.u16(static_cast<uint16_t>(p.b * 257));
  }
  write_file_atomic(path, h.b + vlr.b + body.b);
}

}  // namespace simflight
