/*
 * Turns a survey label into a PROJ definition string and, on request, into WKT. target_definition
 * chooses the string by label, and target_crs_wkt hands that string to PROJ, so both accept the
 * same labels. An unknown label or an unusable number gives an empty optional, while a definition
 * that PROJ cannot turn into WKT throws.
 */
#include "geodata/pelsor/pelsor.hpp"

#include <proj.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>

#include "base/errors.hpp"

namespace velmora::pelsor {

namespace {
// VN-2000 to WGS 84: the published 7-parameter shift (position vector, m / arc-s / ppm);
// its ellipsoid is WGS 84's.
constexpr const char* kVn2000 =
    "+ellps=WGS84 +towgs84=-191.90441429,-39.30318279,-111.45032835,"
    "-0.00928836,0.01975479,-0.00427372,0.252906278 +units=m +no_defs +type=crs";

std::optional<double> meridian(const std::string& text) {
  if (text.empty()) return std::nullopt;
  char* end = nullptr;
  double m = std::strtod(text.c_str(), &end);
  // strtod stops at the first character it cannot use, so "105x" leaves end short of the text's
  // end and is refused.
  if (end != text.c_str() + text.size() || !std::isfinite(m) || std::fabs(m) > 180.0)
    return std::nullopt;
  return m;
}
}  // namespace

std::optional<std::string> target_definition(const std::string& spec, double lon0, double lat0) {
  if (spec == "vn2000-utm") {
    if (!std::isfinite(lon0) || !std::isfinite(lat0)) return std::nullopt;
    // Zones are 6 degrees wide from 180 W: lon0 105.8 gives floor(285.8 / 6) + 1 = 48. Longitude
    // 180 would give 61, which the clamp brings back to 60.
    int zone = int(std::floor((lon0 + 180.0) / 6.0)) + 1;
    zone = std::min(60, std::max(1, zone));
    bool north = lat0 >= 0.0;
    if (north && zone == 48) return std::string("EPSG:3405");
    if (north && zone == 49) return std::string("EPSG:3406");
    return "+proj=utm +zone=" + std::to_string(zone) + (north ? " " : " +south ") + kVn2000;
  }
  const std::string tm3 = "vn2000-tm3:";
  if (spec.compare(0, tm3.size(), tm3) == 0) {
    auto m = meridian(spec.substr(tm3.size()));
    if (!m) return std::nullopt;
    char buf[64];
    // Seventeen significant digits carry a double through text unchanged.
    std::snprintf(buf, sizeof buf, "%.17g", *m);
    return std::string("+proj=tmerc +lat_0=0 +lon_0=") + buf + " +k=0.9999 +x_0=500000 +y_0=0 " +
           kVn2000;
  }
  return std::nullopt;
}

std::optional<std::string> target_crs_wkt(const std::string& spec, double lon0, double lat0) {
  auto def = target_definition(spec, lon0, lat0);
  if (!def) return std::nullopt;
  auto ctx_free = [](PJ_CONTEXT* c) { proj_context_destroy(c); };
  auto pj_free = [](PJ* p) { proj_destroy(p); };
  std::unique_ptr<PJ_CONTEXT, decltype(ctx_free)> ctx(proj_context_create(), ctx_free);
  // Declared after ctx and so destroyed before it: a PJ must not outlive its context.
  std::unique_ptr<PJ, decltype(pj_free)> crs(proj_create(ctx.get(), def->c_str()), pj_free);
  if (!crs) throw RuntimeError("pelsor: PROJ rejects " + *def);
  const char* wkt = proj_as_wkt(ctx.get(), crs.get(), PJ_WKT2_2019, nullptr);
  if (!wkt) throw RuntimeError("pelsor: no WKT for " + *def);
  // PROJ's text belongs to crs, so it is copied before crs is destroyed.
  return std::string(wkt);
}

}  // namespace velmora::pelsor
