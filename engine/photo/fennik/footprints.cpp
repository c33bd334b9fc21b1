#include "photo/fennik/footprints.hpp"

namespace velmora::fennik {
namespace {

footprint::Intrinsics intrinsics(const scene::Camera& c) {
  return {c.K(0, 0), c.K(1, 1), c.K(0, 2), c.K(1, 2), (double)c.width, (double)c.height};
}

}  // namespace

GeosFootprints::GeosFootprints(std::vector<scene::Camera> cams, const footprint::Settings& s)
    : cams_(std::move(cams)), s_(s) {}

bool GeosFootprints::sees_nadir(size_t cam) {
  const scene::Camera& c = cams_.at(cam);
  return footprint::sees_nadir(c.R, intrinsics(c));
}

void GeosFootprints::build_footprints() {
  const size_t n = cams_.size();
  polys_.assign(n, std::nullopt);
  bounds_.assign(n, {0, 0, 0, 0});
  areas_.assign(n, 0.0);
  for (size_t i = 0; i < n; ++i) {
    const scene::Camera& c = cams_[i];
    auto pts = footprint::ground_points(c.R, c.C, intrinsics(c), 0.0, s_.FAR_RANGE, std::nullopt,
                                        s_.EDGE_SAMPLES);
    if (!pts) continue;
    std::vector<std::array<double, 2>> ring((size_t)pts->rows());
    for (Eigen::Index k = 0; k < pts->rows(); ++k) ring[(size_t)k] = {(*pts)(k, 0), (*pts)(k, 1)};
    geos::Geometry poly = ctx_.polygon(ring);
    if (!poly.is_valid()) poly = poly.buffer(0);
    if (poly.is_empty()) continue;
    const double a = poly.area();
    if (!(a > 0)) continue;
    areas_[i] = a;
    bounds_[i] = poly.bounds();
    polys_[i] = std::move(poly);
  }
}

double GeosFootprints::intersection_area(size_t a, size_t b) {
  // Footprints whose boxes do not overlap share no area: no polygon operation needed.
  const auto &A = bounds_.at(a), &B = bounds_.at(b);
  if (A[2] <= B[0] || B[2] <= A[0] || A[3] <= B[1] || B[3] <= A[1]) return 0.0;
  return polys_.at(a)->intersection(*polys_.at(b)).area();
}

void ShapeFootprints::build_footprints() {
  polys_.clear();
  for (const scene::Camera& c : cams_) polys_.push_back(shapes_.polygon(c));
}

std::shared_ptr<FootprintOracle> make_footprints(std::vector<scene::Camera> cams,
                                                 const footprint::Settings& now,
                                                 HostFootprintShapes host) {
  if (host.polygon) return std::make_shared<ShapeFootprints>(std::move(cams), std::move(host));
  footprint::Settings s;
  s.TRUE_FOOTPRINT = now.TRUE_FOOTPRINT;
  return std::make_shared<GeosFootprints>(std::move(cams), s);
}

}  // namespace velmora::fennik
