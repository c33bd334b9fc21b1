/*
 * Turns photograph metadata into starting cameras in a local metric frame. build_cams picks one
 * UTM zone from the mean position, projects every photograph into it and subtracts the mean
 * easting and northing, which it keeps as the origin. Intrinsics and rotation are worked out
 * separately for each photograph.
 */
#include "photo/fennik/cameras.hpp"

#include <cmath>
#include <memory>
#include <string>

#include "base/crs.hpp"
#include "base/errors.hpp"

namespace velmora::fennik {

// Axes are east, north, up, with yaw clockwise from north. Yaw 0 and pitch 0 look north; pitch -90
// looks straight down with the image top to the north.
Eigen::Matrix3d initial_rotation(double yaw_deg, double pitch_deg, double roll_deg) {
  const double th = yaw_deg * M_PI / 180.0;
  const double ph = -pitch_deg * M_PI / 180.0;
  Eigen::Vector3d fwd(std::sin(th) * std::cos(ph), std::cos(th) * std::cos(ph), -std::sin(ph));
  // Depends on yaw alone, so it stays horizontal, of unit length and perpendicular to fwd even
  // when looking straight down.
  Eigen::Vector3d right(std::cos(th), -std::sin(th), 0.0);
  Eigen::Vector3d down = fwd.cross(right);
  if (roll_deg != 0.0) {
    const double r = roll_deg * M_PI / 180.0;
    // Both new axes are computed before either is replaced, since each needs the old pair.
    Eigen::Vector3d nr = std::cos(r) * right + std::sin(r) * down;
    Eigen::Vector3d nd = std::cos(r) * down - std::sin(r) * right;
    right = nr;
    down = nd;
  }
  Eigen::Matrix3d R;
  R.col(0) = right;
  R.col(1) = down;
  R.col(2) = fwd;
  return R;
}

int utm_zone(double lon_deg) {
  const double z = std::floor((lon_deg + 180.0) / 6.0) + 1.0;
  // Must come before the cast, because converting NaN or infinity to int is undefined.
  if (!std::isfinite(z)) throw ValueError("cannot convert float NaN to integer");
  return (int)z;
}

int utm_epsg(double lat_deg, double lon_deg) {
  const int zone = utm_zone(lon_deg);
  // The equator counts as north. Latitude -33, longitude 151 falls in zone 56 and gives 32756.
  return (lat_deg >= 0.0 ? 32600 : 32700) + zone;
}

Eigen::Matrix3d intrinsics(const CamMeta& m) {
  Eigen::Matrix3d K = Eigen::Matrix3d::Zero();
  if (m.dewarp) {
    const auto& d = *m.dewarp;
    K(0, 0) = d[0];
    K(1, 1) = d[1];
    // The last two dewarp values are offsets from the image centre.
    K(0, 2) = m.w / 2.0 + d[2];
    K(1, 2) = m.h / 2.0 + d[3];
  } else {
    K(0, 0) = m.f;
    K(1, 1) = m.f;
    K(0, 2) = m.w / 2.0;
    K(1, 2) = m.h / 2.0;
  }
  K(2, 2) = 1.0;
  return K;
}

CamSet build_cams(const std::vector<CamMeta>& metas) {
  const size_t n = metas.size();
  double lat0 = 0.0, lon0 = 0.0;
  for (const auto& m : metas) {
    lat0 += m.lat;
    lon0 += m.lon;
  }
  // An empty list has no mean (NaN), which utm_zone refuses.
  lat0 = n ? lat0 / (double)n : std::nan("");
  lon0 = n ? lon0 / (double)n : std::nan("");
  CamSet out;
  out.epsg = utm_epsg(lat0, lon0);

  const std::string dst = crs::epsg_text(out.epsg);
  const crs::Transform tr(4326, out.epsg);

  std::vector<Eigen::Vector2d> en(n);
  for (size_t i = 0; i < n; ++i) {
    const auto r = tr(metas[i].lon, metas[i].lat);
    // One non-finite position would spoil the mean and with it every camera centre.
    if (!std::isfinite(r[0]) || !std::isfinite(r[1]))
      throw RuntimeError("cannot project the position of " + metas[i].path + " into " + dst);
    en[i] = {r[0], r[1]};
  }
  for (const auto& p : en) out.origin += p;
  // n is not zero here, as an empty list has already thrown in utm_epsg.
  out.origin /= (double)n;

  out.cams.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    const CamMeta& m = metas[i];
    Cam c;
    c.path = m.path;
    c.w = m.w;
    c.h = m.h;
    c.K = intrinsics(m);
    c.R0 = initial_rotation(m.yaw, m.pitch, m.roll);
    // Altitude is kept as given; only easting and northing are shifted. Eastings 500000 and 500010
    // become -5 and 5.
    c.C0 = {en[i].x() - out.origin.x(), en[i].y() - out.origin.y(), m.alt};
    c.sig = m.pos_sigma;
    out.cams.push_back(std::move(c));
  }
  return out;
}

}  // namespace velmora::fennik
