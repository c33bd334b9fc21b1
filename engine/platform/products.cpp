#include "platform/products.hpp"

#include <filesystem>
#include <string>

#include <cpl_conv.h>

#include "base/errors.hpp"
#include "base/raster.hpp"

namespace velmora::products {

namespace fs = std::filesystem;

namespace {

// A GDAL configuration option set for this thread while in scope, unless the thread or
// the process already has it (then theirs holds).
class ThreadOption {
 public:
  ThreadOption(const char* key, const char* value) : key_(key) {
    if (CPLGetConfigOption(key, nullptr)) return;
    CPLSetThreadLocalConfigOption(key, value);
    set_ = true;
  }
  ~ThreadOption() {
    if (set_) CPLSetThreadLocalConfigOption(key_, nullptr);
  }
  ThreadOption(const ThreadOption&) = delete;
  ThreadOption& operator=(const ThreadOption&) = delete;

 private:
  const char* key_;
  bool set_ = false;
};

}  // namespace

bool to_cog(const std::string& path, const std::string& resampling, const Progress& progress) {
  const std::string rs = resampling.empty() ? std::string("AVERAGE") : resampling;
  try {
    raster::TempTarget tmp{fs::path(path), ".cog.tmp.tif"};
    raster::Profile cog{"COG",
                        {"COMPRESS=DEFLATE", "BLOCKSIZE=512", "OVERVIEW_RESAMPLING=" + rs,
                         "OVERVIEWS=IGNORE_EXISTING", "NUM_THREADS=ALL_CPUS", "BIGTIFF=IF_SAFER"}};
    report(progress, "  Chuyen sang Cloud-Optimized GeoTIFF...");
    {
      // The copy first averages the overviews into a temporary file of its own, read back
      // once and deleted; compressing that file (ZSTD by default) only costs time. The
      // copy's bytes are the same either way.
      ThreadOption plain_overviews("COG_TMP_COMPRESSION", "NONE");
      raster::Raster src = raster::Raster::open(path);
      src.copy_to(tmp.temp_string(), cog);
      src.close();
    }
    tmp.commit();
    return true;
  } catch (const std::exception& e) {
    report(progress, std::string("  Khong chuyen duoc sang COG: ") + e.what());
    return false;
  }
}

}  // namespace velmora::products

#include <gdal.h>
#include <cpl_vsi.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

namespace velmora::products {

Thumbnail thumbnail(const std::string& path, int max_side) {
  raster::Raster src = raster::Raster::open(path);
  Thumbnail t;
  t.src_width = src.width(), t.src_height = src.height();
  const auto g = src.geo_transform();
  for (int k = 0; k < 6; ++k) t.geo[k] = g[k];
  t.crs_wkt = src.crs_wkt();
  const double f = std::max(1.0, (double)std::max(t.src_width, t.src_height) / max_side);
  t.width = std::max(1, (int)std::lround(t.src_width / f));
  t.height = std::max(1, (int)std::lround(t.src_height / f));
  const int nb = src.count();
  std::vector<cv::Mat> ch;
  for (int b : {3, 2, 1, 4}) {
    if (b > nb) continue;
    const int bb = nb < 3 ? 1 : b;
    cv::Mat m(t.height, t.width, CV_8U);
    GDALRasterBandH band = GDALGetRasterBand((GDALDatasetH)src.handle(), bb);
    GDALRasterIOExtraArg extra;
    INIT_RASTERIO_EXTRA_ARG(extra);
    extra.eResampleAlg = GRIORA_Average;
    if (GDALRasterIOEx(band, GF_Read, 0, 0, t.src_width, t.src_height, m.data, t.width, t.height,
                       GDT_Byte, 0, 0, &extra) != CE_None)
      throw RuntimeError(path + ": cannot read for the thumbnail");
    ch.push_back(m);
  }
  cv::Mat img;
  cv::merge(ch, img);
  std::vector<unsigned char> buf;
  cv::imencode(".png", img, buf);
  t.png.assign(buf.begin(), buf.end());
  return t;
}

}  // namespace velmora::products
