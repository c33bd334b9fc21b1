#pragma once
// One owner of every GDAL dataset the engine opens: rasters are opened, read and written
// by windows as cv::Mat, created with a named profile, updated in place and copied as
// Cloud-Optimised GeoTIFFs through this class only. GDAL's errors become engine errors
// (RuntimeError with GDAL's message; OSError for a file that is not there).
#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>

namespace velmora::raster {

// GDAL's geotransform order: x = g[0] + col·g[1] + row·g[2], y = g[3] + col·g[4] + row·g[5].
using GeoTransform = std::array<double, 6>;

// An affine map in the usual (a, b, c, d, e, f) order: x' = a·x + b·y + c, y' = d·x + e·y + f.
struct Affine {
  double a = 1, b = 0, c = 0, d = 0, e = 1, f = 0;
  static Affine from_gdal(const GeoTransform& g) { return {g[1], g[2], g[0], g[4], g[5], g[3]}; }
  GeoTransform to_gdal() const { return {c, a, b, f, d, e}; }
  // North-up grid with its upper-left corner at (west, north).
  static Affine from_origin(double west, double north, double xsize, double ysize) {
    return {xsize, 0, west, 0, -ysize, north};
  }
  Affine operator*(const Affine& o) const;  // this ∘ o
  Affine inverse() const;                   // throws ValueError when singular
};

// Sample types the engine reads and writes; the cv::Mat depth follows GDAL's type.
int cv_depth_of(int gdal_type);  // throws TypeError for types without a cv depth
int gdal_type_of(int cv_depth);

// Creation options of a file kind, by name: the orthophoto's tiled DEFLATE layout, the
// plain deflate side files, the tiled band backups.
struct Profile {
  std::string driver = "GTiff";
  std::vector<std::string> options;  // "KEY=VALUE"

  // Tiled `block` (512 unless asked), DEFLATE, predictor 2, BigTIFF if safer.
  static Profile ortho(int block = 512);
  static Profile side();    // DEFLATE only: no tiling, predictor or BigTIFF option
  static Profile backup();  // tiled 512, DEFLATE, BigTIFF if safer, no predictor
};

struct CreateSpec {
  int width = 0, height = 0, bands = 1;
  int gdal_type = 1;  // GDT_Byte
  std::optional<GeoTransform> transform;
  std::string crs_wkt;           // empty: none
  std::optional<double> nodata;  // set on every band
};

class Raster {
 public:
  enum class Mode { Read, Update };

  Raster() = default;
  ~Raster();
  Raster(Raster&& o) noexcept : ds_(std::exchange(o.ds_, nullptr)), path_(std::move(o.path_)) {}
  Raster& operator=(Raster&& o) noexcept;
  Raster(const Raster&) = delete;
  Raster& operator=(const Raster&) = delete;

  // `open_options` as "KEY=VALUE" (IGNORE_COG_LAYOUT_BREAK=YES for in-place edits of a COG).
  static Raster open(const std::string& path, Mode mode = Mode::Read,
                     const std::vector<std::string>& open_options = {});
  static Raster create(const std::string& path, const CreateSpec& spec, const Profile& profile);

  // Flushes and closes; write errors that GDAL defers to the flush are raised here. The
  // destructor closes too but swallows such errors, so call close() after writing.
  void close();
  bool is_open() const { return ds_ != nullptr; }
  const std::string& path() const { return path_; }

  int width() const;
  int height() const;
  int count() const;
  int gdal_type(int band) const;
  GeoTransform geo_transform() const;  // GDAL's default (0,1,0,0,0,1) when none is set
  Affine transform() const { return Affine::from_gdal(geo_transform()); }
  // Written to the file when it is closed (update mode).
  void set_geo_transform(const GeoTransform& g);
  std::string crs_wkt() const;  // empty when none
  std::optional<double> nodata(int band = 1) const;
  cv::Size block_size(int band) const;
  int overview_count(int band) const;
  // Metadata items of the default domain, in the file's order.
  std::vector<std::pair<std::string, std::string>> metadata() const;
  void set_metadata_item(const std::string& key, const std::string& value);

  // A window of one band (1-based), in the band's own type unless `cv_depth` is given.
  cv::Mat read(int band, const cv::Rect& win, int cv_depth = -1) const;
  void write(int band, const cv::Rect& win, const cv::Mat& data);

  // Whole-file copy through a driver's CreateCopy (the COG driver for Cloud-Optimised
  // GeoTIFFs); a failed copy leaves no file at `dst`.
  void copy_to(const std::string& dst, const Profile& profile) const;

  void* handle() const { return ds_; }

 private:
  void need_open() const;
  void* ds_ = nullptr;
  std::string path_;
};

// A file written under a temporary name beside its target and moved over it only once it
// is complete, so a target never holds a half-written file. Not committed: removed.
class TempTarget {
 public:
  explicit TempTarget(std::filesystem::path target, std::string suffix = ".tmp");
  ~TempTarget();
  TempTarget(const TempTarget&) = delete;
  TempTarget& operator=(const TempTarget&) = delete;

  const std::filesystem::path& temp() const { return temp_; }
  std::string temp_string() const { return temp_.string(); }
  const std::filesystem::path& target() const { return target_; }
  void commit();  // atomic rename over the target

 private:
  std::filesystem::path target_, temp_;
  bool done_ = false;
};

// Band 1 of the DEM at `path` on a north-up grid of the local frame (top-left corner
// (gx0, gy1), cells `cell`), bilinear; NaN without data and outside -1000 ... 9000. Voids
// stored as -32768 or -9999 in a file without declared nodata count as nodata.
cv::Mat read_dem(const std::string& path, long long epsg, double e0, double n0, double gx0,
                 double gy1, double cell, int h, int w);

}  // namespace velmora::raster
