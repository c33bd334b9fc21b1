#pragma once
// Planar polygons on GEOS's reentrant C API: one context per Context object (use it on one
// thread), geometries that free themselves. Operations behave as Shapely's of the same
// names (validity, zero-width buffer repair, intersection, union, area, centroid).
#include <array>
#include <memory>
#include <string>
#include <vector>

typedef struct GEOSContextHandle_HS* GEOSContextHandle_t;
typedef struct GEOSGeom_t GEOSGeometry;

namespace velmora::geos {

class Context;

class Geometry {
 public:
  Geometry() = default;
  // Takes ownership of `g` (RuntimeError when it is null: the call that made it failed).
  Geometry(GEOSContextHandle_t h, GEOSGeometry* g);
  explicit operator bool() const { return static_cast<bool>(g_); }
  GEOSGeometry* get() const { return g_.get(); }

  bool is_valid() const;
  bool is_empty() const;
  double area() const;
  Geometry buffer(double distance) const;
  Geometry intersection(const Geometry& o) const;
  Geometry unite(const Geometry& o) const;
  // (minx, miny, maxx, maxy), as Shapely's bounds; ValueError for an empty geometry.
  std::array<double, 4> bounds() const;
  // The centroid's (x, y); ValueError for an empty geometry.
  std::array<double, 2> centroid() const;
  // Well-known binary, as Shapely's wkb.loads reads it.
  std::string wkb() const;

 private:
  GEOSContextHandle_t h_ = nullptr;
  std::shared_ptr<GEOSGeometry> g_;
};

class Context {
 public:
  Context();
  ~Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;
  GEOSContextHandle_t handle() const { return h_; }

  // The polygon of a ring of (x, y) points, closed here (the first point is repeated at
  // the end), as Shapely's Polygon(points) makes it. At least three points.
  Geometry polygon(const std::vector<std::array<double, 2>>& ring) const;

 private:
  GEOSContextHandle_t h_;
};

}  // namespace velmora::geos
