/*
 * Wraps GDAL dataset handles in a movable owner whose methods check that the handle is open, then
 * call GDAL. Where failures matter, an ErrorScope on the stack captures GDAL's messages and turns
 * them into exceptions. Data moves between files and matrices one band and window at a time, with
 * the two type mappings translating sample types. After writing, close() has to be called for late
 * failures to surface. Affine holds the grid arithmetic, TempTarget replaces files by rename, and
 * read_dem resamples elevations through warp_band and blanks implausible ones.
 */
#include "base/raster.hpp"

#include <cerrno>
#include <cmath>
#include <limits>
#include <mutex>
#include <system_error>

#include <cpl_conv.h>
#include <cpl_error.h>
#include <cpl_string.h>
#include <gdal.h>

#include "base/errors.hpp"
#include "base/warp.hpp"

namespace velmora::raster {
namespace fs = std::filesystem;

namespace {

void init_gdal() {
  // Drivers must be registered before a dataset is opened or created; call_once makes concurrent
  // first calls wait until that is done.
  static std::once_flag once;
  std::call_once(once, [] { GDALAllRegister(); });
}

// Collects GDAL's failures on this thread while it lives (warnings are dropped, so GDAL
// never writes to the console on its own) and turns them into one engine error.
class ErrorScope {
 public:
  // GDAL keeps its handlers on a per-thread stack, so scopes must end in reverse order on the
  // thread that made them, which local variables ensure. An inner scope hides its errors from an
  // outer one.
  ErrorScope() { CPLPushErrorHandlerEx(&ErrorScope::handler, this); }
  ~ErrorScope() { CPLPopErrorHandler(); }
  ErrorScope(const ErrorScope&) = delete;
  ErrorScope& operator=(const ErrorScope&) = delete;

  bool failed() const { return failed_; }
  const std::string& message() const { return msg_; }
  [[noreturn]] void raise(const std::string& what) const {
    // GDAL's own text wins; `what` is the fallback for a call that failed without reporting
    // anything.
    throw RuntimeError(msg_.empty() ? what : msg_);
  }
  // Serves calls whose return codes are ignored: a failure reported at any time since the scope
  // began throws here.
  void check(const std::string& what) const {
    if (failed_) raise(what);
  }

 private:
  static void CPL_STDCALL handler(CPLErr cls, CPLErrorNum, const char* msg) {
    auto* self = static_cast<ErrorScope*>(CPLGetErrorHandlerUserData());
    if (!self || cls < CE_Failure) return;
    // Keeps the first failure, as later ones are often mere consequences of it.
    if (!self->failed_) self->msg_ = msg ? msg : "";
    self->failed_ = true;
  }
  bool failed_ = false;
  std::string msg_;
};

char** to_csl(const std::vector<std::string>& items) {
  char** l = nullptr;
  // CSLAddString copies the string and may reallocate the list, so the returned pointer has to
  // replace the old one.
  for (const auto& s : items) l = CSLAddString(l, s.c_str());
  return l;
}

struct Csl {
  explicit Csl(const std::vector<std::string>& items) : p(to_csl(items)) {}
  ~Csl() { CSLDestroy(p); }
  char** p;
};

GDALDatasetH H(void* p) { return static_cast<GDALDatasetH>(p); }

}  // namespace

// ------------------------------------------------------------------ Affine

Affine Affine::operator*(const Affine& o) const {
  // Applies o first, then this. Shift {1,0,10, 0,1,0} times scale {2,0,0, 0,2,0} gives {2,0,10,
  // 0,2,0}, so x = 3 maps to 16; the reverse order would double the shift too.
  return {a * o.a + b * o.d, a * o.b + b * o.e, a * o.c + b * o.f + c,
          d * o.a + e * o.d, d * o.b + e * o.e, d * o.c + e * o.f + f};
}

Affine Affine::inverse() const {
  // Inverts the 2 x 2 part, then sends the old offset back to the origin. For {2,0,10, 0,-2,20}
  // det is -4 and the result is {0.5,0,-5, 0,-0.5,10}, which maps (10, 20) to (0, 0).
  double det = a * e - b * d;
  if (det == 0.0 || !std::isfinite(det)) throw ValueError("non-invertible transform");
  double ia = e / det, ib = -b / det, id = -d / det, ie = a / det;
  return {ia, ib, -(ia * c + ib * f), id, ie, -(id * c + ie * f)};
}

// ------------------------------------------------------------------ types

int cv_depth_of(int t) {
  switch (t) {
    case GDT_Byte:
      return CV_8U;
    case GDT_UInt16:
      return CV_16U;
    case GDT_Int16:
      return CV_16S;
    case GDT_Int32:
      return CV_32S;
    case GDT_Float32:
      return CV_32F;
    case GDT_Float64:
      return CV_64F;
    default:
      throw TypeError(std::string("raster sample type without a matrix type: ") +
                      GDALGetDataTypeName(GDALDataType(t)));
  }
}

int gdal_type_of(int depth) {
  switch (depth) {
    case CV_8U:
      return GDT_Byte;
    case CV_16U:
      return GDT_UInt16;
    case CV_16S:
      return GDT_Int16;
    case CV_32S:
      return GDT_Int32;
    case CV_32F:
      return GDT_Float32;
    case CV_64F:
      return GDT_Float64;
    default:
      throw TypeError("matrix type without a raster sample type");
  }
}

// ------------------------------------------------------------------ profiles

Profile Profile::ortho(int block) {
  const std::string b = std::to_string(block);
  return {"GTiff",
          {"TILED=YES", "BLOCKXSIZE=" + b, "BLOCKYSIZE=" + b, "COMPRESS=DEFLATE", "PREDICTOR=2",
           "BIGTIFF=IF_SAFER"}};
}
Profile Profile::side() { return {"GTiff", {"COMPRESS=DEFLATE"}}; }
Profile Profile::backup() {
  return {
      "GTiff",
      {"TILED=YES", "BLOCKXSIZE=512", "BLOCKYSIZE=512", "COMPRESS=DEFLATE", "BIGTIFF=IF_SAFER"}};
}

// ------------------------------------------------------------------ Raster

Raster::~Raster() {
  if (ds_) {
    // Absorbs whatever GDAL reports on closing, because a destructor must not throw.
    ErrorScope quiet;
    GDALClose(H(ds_));
  }
}

Raster& Raster::operator=(Raster&& o) noexcept {
  // Without this test a self-move would close the dataset and then keep the dead handle.
  if (this != &o) {
    if (ds_) {
      ErrorScope quiet;
      GDALClose(H(ds_));
    }
    // Emptying the source leaves one owner, so the handle is closed once.
    ds_ = std::exchange(o.ds_, nullptr);
    path_ = std::move(o.path_);
  }
  return *this;
}

Raster Raster::open(const std::string& path, Mode mode,
                    const std::vector<std::string>& open_options) {
  init_gdal();
  ErrorScope err;
  Csl oo(open_options);
  unsigned flags = GDAL_OF_RASTER | (mode == Mode::Update ? GDAL_OF_UPDATE : GDAL_OF_READONLY);
  GDALDatasetH ds = GDALOpenEx(path.c_str(), flags, nullptr, oo.p, nullptr);
  if (!ds) {
    std::error_code ec;
    // GDAL fails alike for a missing and an unreadable file, so the file system decides which
    // error is thrown. The error_code overload keeps exists() itself from throwing.
    if (!fs::exists(fs::path(path), ec)) throw OSError(ENOENT, path);
    err.raise(path + ": not a readable raster");
  }
  Raster r;
  r.ds_ = ds;
  r.path_ = path;
  return r;
}

Raster Raster::create(const std::string& path, const CreateSpec& s, const Profile& profile) {
  init_gdal();
  ErrorScope err;
  GDALDriverH drv = GDALGetDriverByName(profile.driver.c_str());
  if (!drv) throw RuntimeError("raster driver not available: " + profile.driver);
  Csl co(profile.options);
  GDALDatasetH ds =
      GDALCreate(drv, path.c_str(), s.width, s.height, s.bands, GDALDataType(s.gdal_type), co.p);
  if (!ds) err.raise(path + ": cannot create raster");
  // From here r owns the handle, so a throw from the check below still closes the dataset.
  Raster r;
  r.ds_ = ds;
  r.path_ = path;
  if (s.transform) {
    GeoTransform g = *s.transform;
    GDALSetGeoTransform(ds, g.data());
  }
  if (!s.crs_wkt.empty()) GDALSetProjection(ds, s.crs_wkt.c_str());
  if (s.nodata)
    for (int b = 1; b <= s.bands; ++b)
      GDALSetRasterNoDataValue(GDALGetRasterBand(ds, b), *s.nodata);
  // The setters' return codes above are ignored; their failures are picked up from the scope here.
  err.check(path + ": cannot create raster");
  return r;
}

void Raster::set_geo_transform(const GeoTransform& g) {
  need_open();
  ErrorScope err;
  GeoTransform c = g;
  if (GDALSetGeoTransform(H(ds_), c.data()) != CE_None)
    err.raise(path_ + ": cannot set the geotransform");
}

void Raster::close() {
  if (!ds_) return;
  ErrorScope err;
  // The handle is given up before anything can throw, so the object counts as closed even after an
  // error, and the destructor won't close it again.
  GDALDatasetH ds = H(std::exchange(ds_, nullptr));
  GDALFlushCache(ds);
  GDALClose(ds);
  // Flushing and closing both happen inside the scope, so a write that fails only now, such as on
  // a full disk, is reported.
  err.check(path_ + ": error while closing");
}

void Raster::need_open() const {
  if (!ds_) throw RuntimeError("raster is closed");
}

int Raster::width() const {
  need_open();
  return GDALGetRasterXSize(H(ds_));
}
int Raster::height() const {
  need_open();
  return GDALGetRasterYSize(H(ds_));
}
int Raster::count() const {
  need_open();
  return GDALGetRasterCount(H(ds_));
}

int Raster::gdal_type(int band) const {
  need_open();
  if (band < 1 || band > count()) throw IndexError("band index out of range");
  return GDALGetRasterDataType(GDALGetRasterBand(H(ds_), band));
}

GeoTransform Raster::geo_transform() const {
  need_open();
  GeoTransform g{0, 1, 0, 0, 0, 1};
  ErrorScope quiet;
  // The defaults are assigned again because a failing call may have overwritten g.
  if (GDALGetGeoTransform(H(ds_), g.data()) != CE_None) g = {0, 1, 0, 0, 0, 1};
  return g;
}

std::string Raster::crs_wkt() const {
  need_open();
  const char* w = GDALGetProjectionRef(H(ds_));
  return w ? std::string(w) : std::string();
}

std::optional<double> Raster::nodata(int band) const {
  need_open();
  // Unlike the other band queries, a band out of range counts as having no nodata value instead of
  // throwing.
  if (band < 1 || band > count()) return std::nullopt;
  int has = 0;
  double v = GDALGetRasterNoDataValue(GDALGetRasterBand(H(ds_), band), &has);
  if (!has) return std::nullopt;
  return v;
}

cv::Size Raster::block_size(int band) const {
  need_open();
  if (band < 1 || band > count()) throw IndexError("band index out of range");
  int bx = 0, by = 0;
  GDALGetBlockSize(GDALGetRasterBand(H(ds_), band), &bx, &by);
  return {bx, by};
}

int Raster::overview_count(int band) const {
  need_open();
  if (band < 1 || band > count()) throw IndexError("band index out of range");
  return GDALGetOverviewCount(GDALGetRasterBand(H(ds_), band));
}

std::vector<std::pair<std::string, std::string>> Raster::metadata() const {
  need_open();
  std::vector<std::pair<std::string, std::string>> out;
  // The list belongs to the dataset and isn't freed here; only the key that CPLParseNameValue
  // allocates is.
  char** md = GDALGetMetadata(H(ds_), nullptr);
  for (char** p = md; p && *p; ++p) {
    char* key = nullptr;
    const char* val = CPLParseNameValue(*p, &key);
    if (key) {
      out.emplace_back(key, val ? val : "");
      CPLFree(key);
    }
  }
  return out;
}

void Raster::set_metadata_item(const std::string& key, const std::string& value) {
  need_open();
  ErrorScope err;
  if (GDALSetMetadataItem(H(ds_), key.c_str(), value.c_str(), nullptr) != CE_None || err.failed())
    err.raise(path_ + ": cannot set metadata " + key);
}

cv::Mat Raster::read(int band, const cv::Rect& win, int cv_depth) const {
  need_open();
  if (band < 1 || band > count()) throw IndexError("band index out of range");
  // With an explicit depth the band's type isn't looked up, so a type without a matrix depth can
  // still be read, GDAL converting the samples.
  int depth = cv_depth >= 0 ? cv_depth : cv_depth_of(gdal_type(band));
  cv::Mat out(win.height, win.width, CV_MAKETYPE(depth, 1));
  if (win.area() == 0) return out;
  ErrorScope err;
  // Buffer and window have equal size, so nothing is resampled. Pixel spacing 0 means packed
  // samples, and the line spacing is the matrix's row step in bytes.
  CPLErr rc = GDALRasterIO(GDALGetRasterBand(H(ds_), band), GF_Read, win.x, win.y, win.width,
                           win.height, out.data, win.width, win.height,
                           GDALDataType(gdal_type_of(depth)), 0, (int)out.step[0]);
  if (rc != CE_None || err.failed()) err.raise(path_ + ": read error");
  return out;
}

void Raster::write(int band, const cv::Rect& win, const cv::Mat& data) {
  need_open();
  if (band < 1 || band > count()) throw IndexError("band index out of range");
  // GDAL sees only a bare pointer, so a matrix smaller than the window would be read past its end.
  if (data.channels() != 1 || data.rows != win.height || data.cols != win.width)
    throw ValueError("window and data differ in shape");
  if (win.area() == 0) return;
  ErrorScope err;
  // Passing the row step lets `data` be a view into a larger matrix. The const_cast is needed
  // because GDALRasterIO takes one pointer type for both directions; GF_Write only reads from it.
  CPLErr rc = GDALRasterIO(GDALGetRasterBand(H(ds_), band), GF_Write, win.x, win.y, win.width,
                           win.height, const_cast<uchar*>(data.data), win.width, win.height,
                           GDALDataType(gdal_type_of(data.depth())), 0, (int)data.step[0]);
  if (rc != CE_None || err.failed()) err.raise(path_ + ": write error");
}

void Raster::copy_to(const std::string& dst, const Profile& profile) const {
  need_open();
  ErrorScope err;
  GDALDriverH drv = GDALGetDriverByName(profile.driver.c_str());
  if (!drv) throw RuntimeError("raster driver not available: " + profile.driver);
  Csl co(profile.options);
  GDALDatasetH out = GDALCreateCopy(drv, dst.c_str(), H(ds_), FALSE, co.p, nullptr, nullptr);
  // Closed before the test, since closing may write the remaining data and report a failure into
  // the scope.
  if (out) GDALClose(out);
  if (!out || err.failed()) {
    std::error_code ec;
    // The error_code overload keeps a failed removal from hiding the copy error raised next.
    fs::remove(fs::path(dst), ec);
    err.raise(dst + ": copy failed");
  }
}

// ------------------------------------------------------------------ TempTarget

TempTarget::TempTarget(fs::path target, std::string suffix)
    : target_(std::move(target)), temp_(target_.string() + suffix) {}

TempTarget::~TempTarget() {
  if (!done_) {
    std::error_code ec;
    fs::remove(temp_, ec);
  }
}

void TempTarget::commit() {
  std::error_code ec;
  // The temporary name is the target's path plus a suffix, so both lie in one directory and the
  // rename needs no copying. If it fails, done_ stays false and the destructor removes the
  // temporary file.
  fs::rename(temp_, target_, ec);
  if (ec) throw OSError(ec.value(), target_.string());
  done_ = true;
}

cv::Mat read_dem(const std::string& path, long long epsg, double e0, double n0, double gx0,
                 double gy1, double cell, int h, int w) {
  WarpGrid g;
  g.epsg = (int)epsg;
  // The grid's corner is given relative to the local origin (e0, n0), so adding that origin gives
  // the projected coordinates warp_band works in.
  g.left = e0 + gx0;
  g.top = n0 + gy1;
  g.cell = cell;
  g.rows = h;
  g.cols = w;
  const double markers[] = {-32768.0, -9999.0};
  cv::Mat D = warp_band(path, 1, g, markers);
  for (int r = 0; r < D.rows; ++r) {
    float* p = D.ptr<float>(r);
    // Both limits themselves are kept. Cells already NaN fail both comparisons and stay NaN.
    for (int c = 0; c < D.cols; ++c)
      if (p[c] < -1000.0f || p[c] > 9000.0f) p[c] = std::numeric_limits<float>::quiet_NaN();
  }
  return D;
}

}  // namespace velmora::raster
