// The real world's faults that the photos show: vehicles that drive between exposures, water
// that looks different in every photo, crowns that move in the wind; and the per-photo depth
// maps.
#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>

#include "simflight.hpp"

namespace simflight {

namespace {

inline uint32_t photo_seed(const Options& o, int photo, int purpose) {
  return static_cast<uint32_t>(hash3(o.seed, purpose, photo));
}

// Point of the road segment's part inside the box [x0, x1] by [y0, y1]: the parameter range
// [ta, tb] of the segment, false when it misses the box.
bool clip_segment(const std::array<double, 4>& r, double x0, double x1, double y0, double y1,
                  double& ta, double& tb) {
  ta = 0;
  tb = 1;
  const double o[2] = {r[0], r[1]}, d[2] = {r[2] - r[0], r[3] - r[1]};
  const double lo[2] = {x0, y0}, hi[2] = {x1, y1};
  for (int k = 0; k < 2; ++k) {
    if (d[k] == 0) {
      if (o[k] < lo[k] || o[k] > hi[k]) return false;
      continue;
    }
    double a = (lo[k] - o[k]) / d[k], b = (hi[k] - o[k]) / d[k];
    if (a > b) std::swap(a, b);
    ta = std::max(ta, a);
    tb = std::min(tb, b);
  }
  return ta < tb;
}

// A forest in sun: what the detector finds strongest are glints on leaves and gaps between
// them, a few photo pixels across and different in every exposure; what stays is the crown
// structure (shapes, the shading of the crowns, coarse colour), with its fine texture weak.
std::array<double, 3> hard_canopy_colour(const Scene& s, const Options& o, int photo, double x,
                                         double y) {
  const double a = o.canopy_wind;
  const uint32_t cs = photo_seed(o, photo, 9303);
  double dx = 0, dy = 0;
  if (a > 0) {
    dx = a * value_noise(cs, x / 1.2, y / 1.2);
    dy = a * value_noise(cs + 1u, x / 1.2, y / 1.2);
  }
  const double sx = s.cls_at(x + dx, y + dy) == kTree ? x + dx : x,
               sy = s.cls_at(x + dx, y + dy) == kTree ? y + dy : y;
  // the stable part: the crown colour smoothed over a few decimetres, its fine texture kept
  // at a fifth of its contrast
  const double r = 0.35;
  const std::array<double, 3> c0 = s.colour(sx, sy);
  std::array<double, 3> m{0, 0, 0};
  const double off[4][2] = {{r, 0}, {-r, 0}, {0, r}, {0, -r}};
  for (const auto& d : off) {
    const std::array<double, 3> q = s.colour(sx + d[0], sy + d[1]);
    for (int k = 0; k < 3; ++k) m[k] += 0.25 * q[k];
  }
  std::array<double, 3> c;
  for (int k = 0; k < 3; ++k) c[k] = m[k] + 0.2 * (c0[k] - m[k]);
  // the leaves of this exposure: bright glints and dark gaps of two to three photo pixels
  const double leaf = std::max(0.12, 2.2 * s.c);
  const double g = value_noise(cs + 2u, x / leaf, y / leaf);
  const double h = value_noise(cs + 3u, x / leaf + 17.3, y / leaf - 5.1);
  if (g > 0.2) {
    const double k = std::min(1.0, (g - 0.2) / 0.25) * 170.0;
    for (int q = 0; q < 3; ++q) c[q] += k * (q == 1 ? 1.0 : 0.8);
  }
  if (h > 0.25) {
    const double k = 1.0 - 0.8 * std::min(1.0, (h - 0.25) / 0.25);
    for (double& v : c) v *= k;
  }
  return c;
}

}  // namespace

bool Scene::in_canopy(double x, double y) const {
  for (const auto& a : canopy_areas)
    if (x >= a[0] && x <= a[1] && y >= a[2] && y <= a[3]) return true;
  return false;
}

void place_movers(const Scene& s, const Area& area, const Options& o, std::vector<Photo>& photos) {
  if (o.movers <= 0 || s.roads.empty()) return;
  static const double palette[6][3] = {{185, 32, 30}, {32, 52, 170},  {232, 232, 226},
                                       {24, 24, 28},  {222, 190, 40}, {150, 152, 158}};
  const double inset = 8.0;
  for (int m = 0; m < o.movers; ++m) {
    Rng r(hash3(o.seed, 9501, m));
    const auto& road = s.roads[m % s.roads.size()];
    double ta, tb;
    if (!clip_segment(road, area.xmin + inset, area.xmax - inset, area.ymin + inset,
                      area.ymax - inset, ta, tb))
      continue;
    const double dx = road[2] - road[0], dy = road[3] - road[1], len = std::hypot(dx, dy);
    const double ux = dx / len, uy = dy / len;
    const double a0 = ta * len, span = (tb - ta) * len;
    const double u0 = r.uniform(0, 2 * span), speed = r.uniform(4.0, 9.0);
    const double l = r.uniform(4.0, 4.8), w = r.uniform(1.7, 1.9), h = r.uniform(1.4, 1.6);
    const double* c = palette[r.integer(6)];
    for (Photo& p : photos) {
      // the photos are taken two seconds apart; the car turns at the ends of its stretch
      double q = std::fmod(u0 + speed * 2.0 * p.index, 2 * span);
      bool forward = q < span;
      double along = a0 + (forward ? q : 2 * span - q);
      double hx = forward ? ux : -ux, hy = forward ? uy : -uy;
      // keep to the right of the direction of travel
      double x = road[0] + along * ux + 1.5 * hy, y = road[1] + along * uy - 1.5 * hx;
      Mover mv;
      mv.id = m;
      mv.x = x;
      mv.y = y;
      mv.z = s.height(x, y) - 0.05;
      mv.heading = std::atan2(hy, hx);
      mv.l = l;
      mv.w = w;
      mv.h = h;
      mv.rgb = {c[0], c[1], c[2]};
      p.movers.push_back(mv);
    }
  }
}

bool ray_box(const double lo[3], const double hi[3], const double o[3], const double d[3],
             double& t0, double& t1, int& axis, int& sign, int* exit_axis, int* exit_sign) {
  for (int k = 0; k < 3; ++k) {
    if (d[k] == 0) {
      if (!(o[k] >= lo[k] && o[k] <= hi[k])) return false;
      continue;
    }
    double a = (lo[k] - o[k]) / d[k], b = (hi[k] - o[k]) / d[k];
    int sg = -1;  // entering through the low face
    if (a > b) {
      std::swap(a, b);
      sg = 1;
    }
    if (a > t0) {
      t0 = a;
      axis = k;
      sign = sg;
    }
    if (b < t1) {
      t1 = b;
      if (exit_axis) *exit_axis = k;
      if (exit_sign) *exit_sign = -sg;
    }
    if (!(t0 <= t1)) return false;
  }
  return true;
}

bool hit_mover(const std::vector<Mover>& movers, const Eigen::Vector3d& sun,
               const Eigen::Vector3d& o, const Eigen::Vector3d& d, double t_surface,
               std::array<double, 3>& rgb) {
  double best = t_surface >= 0 ? t_surface : std::numeric_limits<double>::infinity();
  bool hit = false;
  for (const Mover& m : movers) {
    // the ray in the car's frame: u along, v across, w up from the base
    const double ch = std::cos(m.heading), sh = std::sin(m.heading);
    const double px = o.x() - m.x, py = o.y() - m.y;
    const double ou = px * ch + py * sh, ov = -px * sh + py * ch, ow = o.z() - m.z;
    const double du = d.x() * ch + d.y() * sh, dv = -d.x() * sh + d.y() * ch, dw = d.z();
    const double lo[3] = {-m.l / 2, -m.w / 2, 0}, hi[3] = {m.l / 2, m.w / 2, m.h};
    const double oo[3] = {ou, ov, ow}, dd[3] = {du, dv, dw};
    double t0 = 0, t1 = best;
    int axis = -1, sign = 0;
    const bool ok = ray_box(lo, hi, oo, dd, t0, t1, axis, sign);
    if (!ok || axis < 0 || t0 >= best) continue;
    best = t0;
    hit = true;
    Eigen::Vector3d n(0, 0, 0);
    if (axis == 2)
      n.z() = sign;
    else if (axis == 0)
      n = Eigen::Vector3d(sign * ch, sign * sh, 0);
    else
      n = Eigen::Vector3d(-sign * sh, sign * ch, 0);
    double u = ou + du * t0, w = ow + dw * t0;
    double k = 1.0;
    if (axis == 2) {
      // windscreen and rear window on the roof, dark glass
      if ((u > 0.05 * m.l && u < 0.3 * m.l) || (u < -0.22 * m.l && u > -0.36 * m.l)) k = 0.25;
    } else if (w > 0.75 * m.h) {
      k = 0.3;  // side windows
    } else if (w < 0.25 * m.h) {
      k = 0.45;  // wheels and the dark skirt
    }
    const double flat = 0.35 + 0.75 * sun.z();
    const double light = (0.35 + 0.75 * std::max(0.0, n.dot(sun))) / flat;
    for (int q = 0; q < 3; ++q) rgb[q] = m.rgb[q] * k * light;
  }
  return hit;
}

std::array<double, 3> water_colour(const Options& o, int photo, double x, double y) {
  // dark water; ripples and sun glints drawn anew for every photo
  const uint32_t ws = photo_seed(o, photo, 9401);
  const double r =
      0.5 * value_noise(ws, x / 0.45, y / 0.45) + 0.5 * value_noise(ws + 1u, x / 0.16, y / 0.16);
  const double m = 1.0 + 0.4 * r;
  std::array<double, 3> c{0.05 * 1.3 * 255 * m, 0.075 * 1.3 * 255 * m, 0.085 * 1.3 * 255 * m};
  const double g = value_noise(ws + 2u, x / 0.3, y / 0.3);
  if (g > 0.72) {
    const double k = (g - 0.72) / 0.28 * 210.0;
    for (double& v : c) v += k;
  }
  return c;
}

std::array<double, 3> canopy_colour(const Scene& s, const Options& o, int photo, double x,
                                    double y) {
  // the leaves move with the wind: the crown texture shifts by a smooth field that differs per
  // photo, and its finest detail flickers; the crowns' heights and outlines stay
  const double a = o.canopy_wind;
  if (o.canopy_hard) return hard_canopy_colour(s, o, photo, x, y);
  if (a <= 0) return s.colour(x, y);
  const uint32_t cs = photo_seed(o, photo, 9302);
  const double dx = a * value_noise(cs, x / 1.2, y / 1.2);
  const double dy = a * value_noise(cs + 1u, x / 1.2, y / 1.2);
  std::array<double, 3> c =
      s.cls_at(x + dx, y + dy) == kTree ? s.colour(x + dx, y + dy) : s.colour(x, y);
  // leaves of a few scene cells, so that the flicker shows at the photos' own resolution
  const double leaf = std::max(0.15, 2.5 * s.c);
  const double f = 1.0 + std::min(0.35, a) * value_noise(cs + 2u, x / leaf, y / leaf);
  for (double& v : c) v *= f;
  return c;
}

void depth_map(const Scene& s, const Camera& cam, const Photo& p, int& w4, int& h4,
               std::vector<float>& out) {
  w4 = cam.w / 4;
  h4 = cam.h / 4;
  out.assign(static_cast<size_t>(w4) * h4, 0.0f);
  for (int j = 0; j < h4; ++j) {
    Eigen::Vector2d warm = cam.undistort(1.5, 4.0 * j + 1.5);
    for (int i = 0; i < w4; ++i) {
      // the centre of the 4 by 4 block of photo pixels
      warm = cam.undistort(4.0 * i + 1.5, 4.0 * j + 1.5, &warm);
      Eigen::Vector3d c(warm.x(), warm.y(), 1.0);
      const double n = c.norm();
      Eigen::Vector3d d = p.R * (c / n);
      double t = trace(s, p.C, d);
      if (t >= 0) out[static_cast<size_t>(j) * w4 + i] = static_cast<float>(t / n);
    }
  }
}

std::string npy_f32(int rows, int cols, const std::vector<float>& data) {
  std::string head = "{'descr': '<f4', 'fortran_order': False, 'shape': (" + std::to_string(rows) +
                     ", " + std::to_string(cols) + "), }";
  // magic, version 1.0, header length; the header padded with spaces to a multiple of 64
  size_t total = 10 + head.size() + 1;
  head += std::string((64 - total % 64) % 64, ' ') + "\n";
  std::string s("\x93NUMPY\x01\x00", 8);
  s.push_back(static_cast<char>(head.size() & 255));
  s.push_back(static_cast<char>(head.size() >> 8));
  s += head;
  const size_t off = s.size();
  s.resize(off + data.size() * 4);
  static_assert(std::endian::native == std::endian::little, "the .npy is written little-endian");
  std::memcpy(&s[off], data.data(), data.size() * 4);
  return s;
}

}  // namespace simflight
