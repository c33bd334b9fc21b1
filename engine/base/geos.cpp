/*
 * Turns GEOS's C results into owned C++ values and its error codes into exceptions. A Context
 * makes the handle and builds polygons; each Geometry keeps that handle with a shared pointer to
 * its GEOS object, and the shape operations return new geometries, leaving their inputs as they
 * were. The Context must outlive the geometries made from it, since both their calls and their
 * release go through its handle.
 */
#include "base/geos.hpp"

#include <geos_c.h>

#include "base/errors.hpp"

namespace velmora::geos {

Context::Context() : h_(GEOS_init_r()) {
  if (!h_) throw RuntimeError("GEOS context could not be created");
}
Context::~Context() { GEOS_finish_r(h_); }

// The deleter captures the handle because GEOS frees a geometry through a context. Copies of a
// Geometry share one GEOS object, freed with the last of them.
Geometry::Geometry(GEOSContextHandle_t h, GEOSGeometry* g) : h_(h) {
  if (!g) throw RuntimeError("GEOS operation failed");
  g_ = std::shared_ptr<GEOSGeometry>(g, [h](GEOSGeometry* p) { GEOSGeom_destroy_r(h, p); });
}

Geometry Context::polygon(const std::vector<std::array<double, 2>>& ring) const {
  if (ring.size() < 3) throw ValueError("a polygon needs at least three points");
  const unsigned n = (unsigned)ring.size() + 1;
  GEOSCoordSequence* cs = GEOSCoordSeq_create_r(h_, n, 2);
  if (!cs) throw RuntimeError("GEOS coordinate sequence failed");
  // k runs one step past the ring and the modulo brings it back to the start: three points give
  // indices 0, 1, 2, 0.
  for (unsigned k = 0; k < n; ++k) {
    const auto& p = ring[k % ring.size()];
    GEOSCoordSeq_setX_r(h_, cs, k, p[0]);
    GEOSCoordSeq_setY_r(h_, cs, k, p[1]);
  }
  GEOSGeometry* shell = GEOSGeom_createLinearRing_r(h_, cs);  // takes the sequence
  if (!shell) throw RuntimeError("GEOS ring failed");
  // The polygon takes the shell, and a null result throws in the constructor. A ring that crosses
  // itself is not refused here; is_valid tells.
  return Geometry(h_, GEOSGeom_createPolygon_r(h_, shell, nullptr, 0));
}

bool Geometry::is_valid() const {
  // The answer is 0, 1 or 2, where 2 means an error; read as a plain bool it would pass for true.
  const char r = GEOSisValid_r(h_, g_.get());
  if (r == 2) throw RuntimeError("GEOS validity test failed");
  return r == 1;
}

bool Geometry::is_empty() const {
  const char r = GEOSisEmpty_r(h_, g_.get());
  if (r == 2) throw RuntimeError("GEOS emptiness test failed");
  return r == 1;
}

double Geometry::area() const {
  double a = 0;
  if (!GEOSArea_r(h_, g_.get(), &a)) throw RuntimeError("GEOS area failed");
  return a;
}

Geometry Geometry::buffer(double distance) const {
  // Shapely's default of 16 segments per quarter circle.
  return Geometry(h_, GEOSBuffer_r(h_, g_.get(), distance, 16));
}

Geometry Geometry::intersection(const Geometry& o) const {
  return Geometry(h_, GEOSIntersection_r(h_, g_.get(), o.g_.get()));
}

Geometry Geometry::unite(const Geometry& o) const {
  return Geometry(h_, GEOSUnion_r(h_, g_.get(), o.g_.get()));
}

std::array<double, 4> Geometry::bounds() const {
  if (is_empty()) throw ValueError("the bounds of an empty geometry");
  std::array<double, 4> b{};
  if (!GEOSGeom_getXMin_r(h_, g_.get(), &b[0]) || !GEOSGeom_getYMin_r(h_, g_.get(), &b[1]) ||
      !GEOSGeom_getXMax_r(h_, g_.get(), &b[2]) || !GEOSGeom_getYMax_r(h_, g_.get(), &b[3]))
    throw RuntimeError("GEOS bounds failed");
  return b;
}

std::array<double, 2> Geometry::centroid() const {
  if (is_empty()) throw ValueError("the centroid of an empty geometry has no coordinates");
  Geometry c(h_, GEOSGetCentroid_r(h_, g_.get()));
  double x = 0, y = 0;
  if (!GEOSGeomGetX_r(h_, c.get(), &x) || !GEOSGeomGetY_r(h_, c.get(), &y))
    throw RuntimeError("GEOS centroid failed");
  return {x, y};
}

std::string Geometry::wkb() const {
  GEOSWKBWriter* w = GEOSWKBWriter_create_r(h_);
  if (!w) throw RuntimeError("GEOS WKB writer failed");
  size_t n = 0;
  unsigned char* buf = GEOSWKBWriter_write_r(h_, w, g_.get(), &n);
  GEOSWKBWriter_destroy_r(h_, w);
  if (!buf) throw RuntimeError("GEOS WKB writing failed");
  // The length is given explicitly because the binary holds zero bytes, which would cut a C string
  // short.
  std::string out(reinterpret_cast<const char*>(buf), n);
  GEOSFree_r(h_, buf);
  return out;
}

}  // namespace velmora::geos
