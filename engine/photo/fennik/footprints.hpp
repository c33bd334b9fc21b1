#pragma once
// The oblique pairing's footprints computed by the engine: each camera's ground outline
// on the take-off plane as a polygon (repaired by a zero-width buffer when it crosses
// itself), with areas and overlaps on GEOS, as the footprint module's polygons give them.
#include <array>
#include <optional>
#include <vector>

#include "base/geos.hpp"
#include "core/footprint/footprint.hpp"
#include "photo/fennik/pairs.hpp"
#include "scene/camera.hpp"

namespace velmora::fennik {

class GeosFootprints final : public FootprintOracle {
 public:
  // `s` holds the switch as the host set it and the slant limit and edge sampling the
  // polygons are made with.
  GeosFootprints(std::vector<scene::Camera> cams, const footprint::Settings& s);
  bool enabled() override { return s_.TRUE_FOOTPRINT; }
  bool sees_nadir(size_t cam) override;
  void build_footprints() override;
  bool has_footprint(size_t cam) override { return polys_.at(cam).has_value(); }
  double area(size_t cam) override { return areas_.at(cam); }
  double intersection_area(size_t a, size_t b) override;

 private:
  std::vector<scene::Camera> cams_;
  footprint::Settings s_;
  geos::Context ctx_;
  std::vector<std::optional<geos::Geometry>> polys_;
  std::vector<std::array<double, 4>> bounds_;  // (minx, miny, maxx, maxy)
  std::vector<double> areas_;
};

}  // namespace velmora::fennik
