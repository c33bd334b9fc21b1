/*
 * Gives each camera a ground box and tells steep views from oblique ones. The box starts as a
 * square around the camera centre, and cameras whose frame misses the point straight below them
 * get a footprint box instead. Image sizes arrive through a callback, so a caller with the switch
 * off never has to produce them. No state is kept between calls.
 */
#include "photo/lumarch/dense/views.hpp"

#include <algorithm>
#include <cmath>

#include "base/errors.hpp"
#include "base/stats.hpp"
#include "core/footprint/footprint.hpp"

namespace velmora::lumarch {

namespace fpm = velmora::footprint;

namespace {

fpm::Intrinsics intr(const scene::Cameras& cams, size_t i, const std::array<double, 2>& wh) {
  return {cams[i].f, cams[i].f, cams[i].cx(), cams[i].cy(), wh[0], wh[1]};
}

}  // namespace

ObliqueInfo oblique_info(const scene::Cameras& cams, std::span<const std::array<double, 2>> wh,
                         std::span<const double> heights, const FootprintSwitches& fp) {
  const size_t n = cams.size();
  ObliqueInfo out;
  out.oblique.assign(n, false);
  if (!fp.true_footprint) return out;
  if (wh.size() < n) throw IndexError("index out of range of the image sizes");
  for (size_t i = 0; i < n; ++i) out.oblique[i] = !fpm::sees_nadir(cams[i].R, intr(cams, i, wh[i]));
  // Without heights zg is NaN, and std::max returns its first argument when the comparison fails,
  // so g below turns NaN too and does not fall back to the 1 m floor.
  const double zg = heights.empty() ? std::nan("") : percentile(heights, 10.0);
  std::vector<double> nadir, all;
  for (size_t i = 0; i < n; ++i) {
    // Metres on the ground per pixel: 120 m above zg with f 3000 gives 0.04, and far_range 4 would
    // then allow 0.16.
    const double g = std::max(cams[i].C.z() - zg, 1.0) / cams[i].f;
    all.push_back(g);
    if (!out.oblique[i]) nadir.push_back(g);
  }
  const double base = nadir.empty() ? (all.empty() ? std::nan("") : median(all)) : median(nadir);
  out.max_gsd = fp.far_range * base;
  return out;
}

ObliqueInfo oblique_info(const scene::Cameras& cams,
                         const std::function<std::vector<std::array<double, 2>>()>& wh,
                         std::span<const double> heights, const FootprintSwitches& fp) {
  std::vector<std::array<double, 2>> sizes;
  if (fp.true_footprint) sizes = wh();
  return oblique_info(cams, sizes, heights, fp);
}

std::vector<std::array<double, 4>> view_boxes(
    const scene::Cameras& cams, std::span<const double> radius,
    const std::function<std::vector<std::array<double, 2>>()>& wh_fn,
    std::span<const double> heights, double zlo, double zhi, const FootprintSwitches& fp) {
  const size_t n = cams.size();
  if (radius.size() != 1 && radius.size() < n)
    throw ValueError("one radius, or one per camera, is needed");
  std::vector<std::array<double, 4>> box(n);
  for (size_t i = 0; i < n; ++i) {
    const double r = radius.size() == 1 ? radius[0] : radius[i];
    box[i] = {cams[i].C.x() - r, cams[i].C.x() + r, cams[i].C.y() - r, cams[i].C.y() + r};
  }
  if (!fp.true_footprint) return box;
  const std::vector<std::array<double, 2>> wh = wh_fn();
  const ObliqueInfo info = oblique_info(cams, wh, heights, fp);
  for (size_t i = 0; i < n; ++i) {
    if (!info.oblique[i]) continue;
    auto b = fpm::bbox(cams[i].R, cams[i].C, intr(cams, i, wh[i]), zlo, zhi, fp.far_range, 1.0,
                       info.max_gsd, fp.edge_samples);
    // A camera without a footprint box keeps its square.
    if (b) box[i] = *b;
  }
  return box;
}

}  // namespace velmora::lumarch
