#pragma once
// Control-point coordinate systems: labels, the guess, and the conversion into the
// reconstruction's local frame (PROJ, easting-northing order always).
#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "photo/drimble/settings.hpp"
#include "photo/drimble/tables.hpp"

namespace velmora::drimble {

// The outside resolver of other labels: WKT of the system, or nothing for none.
using TargetCrs =
    std::function<std::optional<std::string>(const std::string& spec, double lon0, double lat0)>;

// A PROJ transformation into the reconstruction's system (x, y in, easting, northing out).
// Built transformations are kept in a small process-wide cache: PROJ's database search
// costs milliseconds, and the guess builds seventeen of them at each call.
class Transform {
 public:
  Transform(const std::string& source, long long epsg);
  ~Transform();
  Transform(const Transform&) = delete;
  Transform& operator=(const Transform&) = delete;
  std::array<double, 2> operator()(double x, double y) const;
  std::array<double, 2> inverse(double e, double n) const;
  const std::string& source() const { return source_; }

  struct Impl;

 private:
  std::shared_ptr<Impl> p_;
  std::string source_;
};

// Longitude and latitude of the origin (EPSG epsg to 4326).
std::array<double, 2> origin_lonlat(const std::array<double, 2>& origin, long long epsg);

// Nothing for "utm"/"native"; ValueError "He toa do DRIMBLE khong hop le: <spec>" when the
// resolver names no system; PROJ's rejection as ValueError.
std::unique_ptr<Transform> make_tf(const std::string& spec, long long epsg, double lon0,
                                   double lat0, const TargetCrs& target);

std::string guess_crs(const std::vector<ControlPoint>& pts, const std::array<double, 2>& origin,
                      long long epsg, std::optional<double> lon0, std::optional<double> lat0,
                      const Settings& s, const TargetCrs& target);

// The label as to_local uses it: "auto" for none or empty, stripped, lower-cased unless
// it starts with "+".
std::string normalise_spec(const std::optional<std::string>& crs_spec);

// Sets E, N, Z of every point; returns the label used. The transformation is built before
// any point is changed.
std::string to_local(std::vector<ControlPoint>& pts, const std::optional<std::string>& crs_spec,
                     const std::array<double, 2>& origin, long long epsg, const Settings& s,
                     const TargetCrs& target);

// Display text; nothing for nothing.
std::optional<std::string> describe_spec(const std::optional<std::string>& spec);

// The shortest decimal text of a meridian: 105.0 -> "105", 104.75 -> "104.75".
std::string meridian_text(double m);

}  // namespace velmora::drimble
