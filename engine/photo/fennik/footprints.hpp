#pragma once
// The oblique pairing's footprints computed by the engine: each camera's ground outline
// on the take-off plane as a polygon (repaired by a zero-width buffer when it crosses
// itself), with areas and overlaps on GEOS, as the footprint module's polygons give them.
#include <array>
#include <functional>
#include <memory>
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

// A host's own footprint functions: its switch, its nadir test and its ground polygon of a
// camera (null: none), with the areas and overlaps of such polygons as it measures them.
// Set as a whole or not at all (`polygon` empty: the engine's own footprints).
struct HostFootprintShapes {
  using Shape = std::shared_ptr<const void>;
  std::function<bool()> enabled;
  std::function<bool(const scene::Camera&)> sees_nadir;
  std::function<Shape(const scene::Camera&)> polygon;
  std::function<double(const Shape&)> area;
  std::function<double(const Shape&, const Shape&)> intersection_area;
};

// The oblique pairing's footprints through a host's functions: one polygon per camera,
// made again by each build.
class ShapeFootprints final : public FootprintOracle {
 public:
  ShapeFootprints(std::vector<scene::Camera> cams, HostFootprintShapes shapes)
      : cams_(std::move(cams)), shapes_(std::move(shapes)) {}
  bool enabled() override { return shapes_.enabled(); }
  bool sees_nadir(size_t cam) override { return shapes_.sees_nadir(cams_.at(cam)); }
  void build_footprints() override;
  bool has_footprint(size_t cam) override { return polys_.at(cam) != nullptr; }
  double area(size_t cam) override { return shapes_.area(polys_.at(cam)); }
  double intersection_area(size_t a, size_t b) override {
    return shapes_.intersection_area(polys_.at(a), polys_.at(b));
  }

 private:
  std::vector<scene::Camera> cams_;
  HostFootprintShapes shapes_;
  std::vector<HostFootprintShapes::Shape> polys_;
};

// The footprints of `cams`: the host's functions when it has its own (`host.polygon`
// set), the engine's on GEOS otherwise, switched by `now` (the footprint settings as the
// host holds them) and made with the load-time slant limit and edge sampling.
std::shared_ptr<FootprintOracle> make_footprints(std::vector<scene::Camera> cams,
                                                 const footprint::Settings& now,
                                                 HostFootprintShapes host = {});

}  // namespace velmora::fennik
