#pragma once
// Coordinate systems: EPSG codes and WKT, the same-system test, and transformations
// between systems (PROJ), easting-northing (longitude-latitude) order always. The one
// place outside geodata that talks to PROJ and to GDAL's spatial references.
#include <array>
#include <memory>
#include <span>
#include <string>

namespace velmora::crs {

// "EPSG:<code>".
std::string epsg_text(long long epsg);

// The WKT of an EPSG code; ValueError "EPSG:<code> is not a known coordinate system".
std::string epsg_wkt(long long epsg);

// Whether the WKT names the same system as the EPSG code (equivalent, axis order aside);
// false for an empty or unreadable WKT or an unknown code.
bool same_as_epsg(const std::string& wkt, long long epsg);

// Whether the WKT reads as a projected (metric) system; false for an empty or unreadable one.
bool is_projected(const std::string& wkt);

// From one system to another; either may be "EPSG:<code>", WKT or a PROJ string (one
// without +type=crs is taken as a system). A text PROJ cannot read, or a pair without a
// route, raises ValueError "Invalid projection: …". Not for use by two threads at once.
class Transform {
 public:
  Transform(const std::string& src, const std::string& dst);
  Transform(long long src_epsg, long long dst_epsg);
  ~Transform();
  Transform(Transform&&) noexcept;
  Transform& operator=(Transform&&) noexcept;
  Transform(const Transform&) = delete;
  Transform& operator=(const Transform&) = delete;

  std::array<double, 2> operator()(double x, double y) const;
  std::array<double, 2> inverse(double x, double y) const;
  void apply(double& x, double& y) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> p_;
};

// Points of the system `user_crs` (anything GDAL's SetFromUserInput takes) to WGS 84
// longitude and latitude, in place, through GDAL's transformation; false when a point does
// not transform. ValueError "Invalid projection: <user_crs>" for an unreadable system.
bool to_lonlat(const std::string& user_crs, std::span<double> x, std::span<double> y);

}  // namespace velmora::crs
