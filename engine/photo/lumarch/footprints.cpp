/*
 * Projects the border of each photograph onto a level plane at z0 to outline the ground it covers.
 * For each camera, 36 border pixels are turned into rays, rotated into world axes and stretched
 * until they have dropped by the camera's height. The result has one entry per camera in input
 * order, empty for a camera too low to give an outline.
 */
#include "photo/lumarch/footprints.hpp"

#include <algorithm>
#include <cmath>

#include "base/errors.hpp"

namespace velmora::lumarch {

namespace {

// numpy's linspace(a, b, 9).
std::array<double, 9> linspace9(double a, double b) {
  std::array<double, 9> v{};
  const double step = (b - a) / 8.0;
  for (int i = 0; i < 9; ++i) v[(size_t)i] = a + i * step;
  // Set directly so the end is exactly b, free of rounding from the step.
  v[8] = b;
  return v;
}

}  // namespace

std::vector<std::optional<Outline>> image_footprints(const scene::Cameras& cams, double z0,
                                                     std::span<const double> wimg,
                                                     std::span<const double> himg, double inset,
                                                     double max_nadir_deg) {
  const double tmax = std::tan(max_nadir_deg * M_PI / 180.0);
  std::vector<std::optional<Outline>> out;
  out.reserve(cams.size());
  for (size_t i = 0; i < cams.size(); ++i) {
    const Eigen::Vector3d& C = cams[i].C;
    const double hgt = C.z() - z0;
    if (hgt <= 1.0) {
      // The empty entry keeps results aligned with camera indices. It comes before the size check,
      // so a low camera needs no image size.
      out.emplace_back();
      continue;
    }
    if (i >= wimg.size() || i >= himg.size())
      throw IndexError("image_footprints: no image size for camera " + std::to_string(i));
    const double W = wimg[i], H = himg[i], mu = inset * W, mv = inset * H;
    const auto us = linspace9(mu, W - mu), vs = linspace9(mv, H - mv);
    std::array<std::array<double, 2>, 36> uv{};
    // The bottom and left edges run backwards, so the four edges join into one closed loop that
    // can be filled as a polygon.
    for (int k = 0; k < 9; ++k) {
      uv[(size_t)k] = {us[(size_t)k], mv};
      uv[(size_t)(9 + k)] = {W - mu, vs[(size_t)k]};
      uv[(size_t)(18 + k)] = {us[(size_t)(8 - k)], H - mv};
      uv[(size_t)(27 + k)] = {mu, vs[(size_t)(8 - k)]};
    }
    Outline o;
    for (int k = 0; k < 36; ++k) {
      const Eigen::Vector3d m((uv[(size_t)k][0] - cams[i].cx()) / cams[i].f,
                              (uv[(size_t)k][1] - cams[i].cy()) / cams[i].f, 1.0);
      const Eigen::Vector3d d = cams[i].R * m;
      const double hor = std::sqrt(d.x() * d.x() + d.y() * d.y());
      // A ray near or above the horizon would land extremely far away or never. Raising its
      // downward part to hor / tmax limits the reach to hgt * tmax: at a 60 degree limit, a camera
      // 100 above the plane reaches about 173.
      const double down = std::max(-d.z(), hor / tmax);
      const double r = hgt / std::max(down, 1e-9);
      o(k, 0) = C.x() + r * d.x();
      o(k, 1) = C.y() + r * d.y();
    }
    out.emplace_back(o);
  }
  return out;
}

}  // namespace velmora::lumarch
