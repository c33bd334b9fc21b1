/*
 * Wraps PROJ and GDAL for coordinate system lookups, comparisons and point transformations. The
 * free functions build short-lived GDAL objects on each call, while Transform keeps one PROJ
 * context and one prepared operation for its lifetime. Both routes force easting-northing
 * (longitude-latitude) order, because EPSG:4326 itself puts latitude first. Unusable systems raise
 * ValueError in epsg_wkt, to_lonlat and the Transform constructor, but simply give false in the
 * two tests.
 */
#include "base/crs.hpp"

#include <cpl_conv.h>
#include <ogr_spatialref.h>
#include <proj.h>

#include <memory>

#include "base/errors.hpp"

namespace velmora::crs {

namespace {

std::string proj_message(PJ_CONTEXT* ctx) {
  int e = proj_context_errno(ctx);
  const char* m = e ? proj_context_errno_string(ctx, e) : nullptr;
  return m ? m : "unknown error";
}

// A PROJ string names a system only with +type=crs, which pyproj adds for its callers.
std::string as_crs_text(const std::string& src) {
  // "+proj=longlat +datum=WGS84" gets the suffix; "EPSG:4326" and WKT do not start with '+' and
  // pass unchanged.
  if (!src.empty() && src[0] == '+' && src.find("type=crs") == std::string::npos)
    return src + " +type=crs";
  return src;
}

}  // namespace

std::string epsg_text(long long epsg) { return "EPSG:" + std::to_string(epsg); }

std::string epsg_wkt(long long epsg) {
  OGRSpatialReference srs;
  // The range is tested before the cast to int: 1LL << 40 would otherwise be narrowed to 0 and
  // looked up as another code.
  if (epsg < 0 || epsg > 0x7fffffffLL || srs.importFromEPSG((int)epsg) != OGRERR_NONE)
    throw ValueError(epsg_text(epsg) + " is not a known coordinate system");
  // GDAL allocates the text and the caller must release it with CPLFree, so it is copied first.
  char* w = nullptr;
  srs.exportToWkt(&w);
  std::string out = w ? w : "";
  CPLFree(w);
  return out;
}

bool same_as_epsg(const std::string& wkt, long long epsg) {
  if (wkt.empty() || epsg < 0 || epsg > 0x7fffffffLL) return false;
  OGRSpatialReference a, b;
  if (a.importFromWkt(wkt.c_str()) != OGRERR_NONE) return false;
  if (b.importFromEPSG((int)epsg) != OGRERR_NONE) return false;
  a.SetAxisMappingStrategy(OAMS_TRADITIONAL_GIS_ORDER);
  b.SetAxisMappingStrategy(OAMS_TRADITIONAL_GIS_ORDER);
  // EQUIVALENT accepts systems that mean the same although details such as their names differ.
  const char* opts[] = {"IGNORE_DATA_AXIS_TO_SRS_AXIS_MAPPING=YES", "CRITERION=EQUIVALENT",
                        nullptr};
  return a.IsSame(&b, opts);
}

bool is_projected(const std::string& wkt) {
  if (wkt.empty()) return false;
  OGRSpatialReference srs;
  return srs.importFromWkt(wkt.c_str()) == OGRERR_NONE && srs.IsProjected();
}

struct Transform::Impl {
  PJ_CONTEXT* ctx = nullptr;
  PJ* pj = nullptr;
  // The operation was created in the context, so it has to go first.
  ~Impl() {
    if (pj) proj_destroy(pj);
    if (ctx) proj_context_destroy(ctx);
  }
};

Transform::Transform(const std::string& source, const std::string& target)
    : p_(std::make_unique<Impl>()) {
  p_->ctx = proj_context_create();
  const std::string src = as_crs_text(source), dst = as_crs_text(target);
  // The source is parsed alone so that a bad one is reported by itself; the object is then
  // dropped. A throw from this constructor leaks nothing, as p_ is already built and its
  // destructor frees the context.
  PJ* src_crs = proj_create(p_->ctx, src.c_str());
  if (!src_crs) throw ValueError("Invalid projection: " + source + ": " + proj_message(p_->ctx));
  proj_destroy(src_crs);
  PJ* raw = proj_create_crs_to_crs(p_->ctx, src.c_str(), dst.c_str(), nullptr);
  if (!raw)
    throw ValueError("Invalid projection: " + target + " from " + source + ": " +
                     proj_message(p_->ctx));
  // This returns a new object and leaves raw to be destroyed here, also when it fails.
  p_->pj = proj_normalize_for_visualization(p_->ctx, raw);
  proj_destroy(raw);
  if (!p_->pj) throw ValueError("Invalid projection: " + source + ": " + proj_message(p_->ctx));
}

Transform::Transform(long long src_epsg, long long dst_epsg)
    : Transform(epsg_text(src_epsg), epsg_text(dst_epsg)) {}

// Defaulted here and not in the header because unique_ptr needs the complete Impl to delete it.
Transform::~Transform() = default;
Transform::Transform(Transform&&) noexcept = default;
Transform& Transform::operator=(Transform&&) noexcept = default;

// No error is raised for a point that cannot be transformed: proj_trans then returns HUGE_VAL
// coordinates, which the caller has to check for.
std::array<double, 2> Transform::operator()(double x, double y) const {
  PJ_COORD r = proj_trans(p_->pj, PJ_FWD, proj_coord(x, y, 0, 0));
  return {r.xy.x, r.xy.y};
}

std::array<double, 2> Transform::inverse(double x, double y) const {
  PJ_COORD r = proj_trans(p_->pj, PJ_INV, proj_coord(x, y, 0, 0));
  return {r.xy.x, r.xy.y};
}

void Transform::apply(double& x, double& y) const {
  const auto r = (*this)(x, y);
  x = r[0];
  y = r[1];
}

bool to_lonlat(const std::string& user_crs, std::span<double> x, std::span<double> y) {
  OGRSpatialReference src, dst;
  // The limitations stop GDAL from opening files or network addresses named in the text.
  if (src.SetFromUserInput(user_crs.c_str(),
                           OGRSpatialReference::SET_FROM_USER_INPUT_LIMITATIONS) != OGRERR_NONE)
    throw ValueError("Invalid projection: " + user_crs);
  dst.importFromEPSG(4326);
  src.SetAxisMappingStrategy(OAMS_TRADITIONAL_GIS_ORDER);
  dst.SetAxisMappingStrategy(OAMS_TRADITIONAL_GIS_ORDER);
  std::unique_ptr<OGRCoordinateTransformation> ct(OGRCreateCoordinateTransformation(&src, &dst));
  if (!ct) throw ValueError("Invalid projection: no route from " + user_crs + " to EPSG:4326");
  const size_t n = std::min(x.size(), y.size());
  if (n == 0) return true;
  // Flags start at zero, so a point counts as transformed only once GDAL says so. When the answer
  // is false, x and y may already be overwritten.
  std::unique_ptr<int[]> ok(new int[n]());
  if (!ct->Transform((int)n, x.data(), y.data(), nullptr, ok.get())) return false;
  for (size_t i = 0; i < n; ++i)
    if (!ok[i]) return false;
  return true;
}

}  // namespace velmora::crs
