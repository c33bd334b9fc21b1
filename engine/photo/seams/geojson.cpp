// The regions of the label grid as a GeoJSON FeatureCollection in WGS 84, one feature per
// photograph, written in one line as Python's json module writes it.
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>

#include <geos_c.h>
#include <unistd.h>

#include "base/crs.hpp"
#include "base/errors.hpp"
#include "base/geos.hpp"
#include "base/pyjson.hpp"
#include "base/vector_grid.hpp"
#include "photo/seams/seams.hpp"

namespace velmora::seams {
namespace {

using ojson = nlohmann::ordered_json;

// Merges the cells of each label into one polygon or multipolygon, simplifies it, converts it to
// longitude and latitude and writes all features at once. export_geojson groups the traced
// polygons by label, and GEOS does the union, area and simplification while the coordinates are
// still in the grid's system; polygon_coords and ring_coords reproject only the finished outline.
// write_replace comes last, so an error while building the features leaves the existing file
// untouched.
double round7(double v) { return std::nearbyint(v * 1e7) / 1e7; }

// round(v, 1) as Python gives it: correctly rounded from the double's exact value.
double round1(double v) {
  char buf[64];
  // Scaling by 10 would round twice: 0.35 is stored slightly below 0.35 and prints as 0.3, whereas
  // 0.35 * 10 gives 3.5 and would round up to 0.4.
  std::snprintf(buf, sizeof buf, "%.1f", v);
  return std::strtod(buf, nullptr);
}

ojson ring_coords(GEOSContextHandle_t h, const GEOSGeometry* ring, const crs::Transform& tr) {
  ojson out = ojson::array();
  const GEOSCoordSequence* cs = GEOSGeom_getCoordSeq_r(h, ring);
  unsigned int n = 0;
  GEOSCoordSeq_getSize_r(h, cs, &n);
  for (unsigned int i = 0; i < n; ++i) {
    double x = 0, y = 0;
    GEOSCoordSeq_getXY_r(h, cs, i, &x, &y);
    tr.apply(x, y);
    // Seven decimals of a degree are about a centimetre on the ground. A ring's first and last
    // points are equal and go through the same arithmetic, so the ring stays closed.
    out.push_back(ojson::array({round7(x), round7(y)}));
  }
  return out;
}

ojson polygon_coords(GEOSContextHandle_t h, const GEOSGeometry* poly, const crs::Transform& tr) {
  ojson rings = ojson::array();
  // GeoJSON wants the outer ring first and the holes after it. The rings belong to poly and are
  // not freed here.
  rings.push_back(ring_coords(h, GEOSGetExteriorRing_r(h, poly), tr));
  int nh = GEOSGetNumInteriorRings_r(h, poly);
  for (int i = 0; i < nh; ++i)
    rings.push_back(ring_coords(h, GEOSGetInteriorRingN_r(h, poly, i), tr));
  return rings;
}

// Writes the text beside `path` under a temporary name, then renames it over `path`.
void write_replace(const std::string& path, const std::string& text) {
  std::string tmp = path + ".tmp" + std::to_string(::getpid());
  {
    std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
    if (!f) throw OSError(errno, path);
    f.write(text.data(), (std::streamsize)text.size());
    f.flush();
    // The flush above brings a full disk to light here, where it can still be reported; left to
    // the destructor, the failure would go unnoticed and the rename would install a short file.
    if (!f) {
      int e = errno;
      f.close();
      std::remove(tmp.c_str());
      throw OSError(e ? e : EIO, path);
    }
  }
  if (std::rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    std::remove(tmp.c_str());
    throw OSError(e, path);
  }
}

}  // namespace

long long export_geojson(const cv::Mat& lab, const std::vector<std::string>& names, double x0,
                         double y1, double cell, int epsg, const std::string& path) {
  std::vector<LabelPolygon> polys = polygonize_labels(lab, GridGeo{x0, y1, cell});
  // Holds pointers into polys, which must not change while the map is in use. The map's order puts
  // the features in ascending label order.
  std::map<int, std::vector<const LabelPolygon*>> by_label;
  for (const auto& p : polys) by_label[p.label].push_back(&p);
  const crs::Transform tr(epsg, 4326);

  geos::Context geos;
  GEOSContextHandle_t h = geos.handle();
  GEOSWKBReader* reader = GEOSWKBReader_create_r(h);
  // Declared after the context, so the reader is destroyed first, also when an exception leaves
  // the function.
  std::unique_ptr<GEOSWKBReader, std::function<void(GEOSWKBReader*)>> reader_guard(
      reader, [h](GEOSWKBReader* r) { GEOSWKBReader_destroy_r(h, r); });

  ojson features = ojson::array();
  for (const auto& [label, parts] : by_label) {
    std::vector<GEOSGeometry*> gs;
    for (const LabelPolygon* p : parts) {
      GEOSGeometry* g = GEOSWKBReader_read_r(
          h, reader, reinterpret_cast<const unsigned char*>(p->wkb.data()), p->wkb.size());
      // Until the collection is created, the parts read so far belong to this loop and have to be
      // freed by hand.
      if (!g) {
        for (auto* x : gs) GEOSGeom_destroy_r(h, x);
        throw RuntimeError("a region polygon cannot be read");
      }
      gs.push_back(g);
    }
    // The collection takes the parts.
    const geos::Geometry coll(
        h, GEOSGeom_createCollection_r(h, GEOS_GEOMETRYCOLLECTION, gs.data(), (unsigned)gs.size()));
    GEOSGeometry* u = GEOSUnaryUnion_r(h, coll.get());
    if (!u) throw RuntimeError("union of the regions failed");
    const geos::Geometry uni(h, u);
    double area = 0;
    // Measured before simplification, so the figure is that of the united cells and not of the
    // smoothed outline.
    GEOSArea_r(h, uni.get(), &area);
    GEOSGeometry* sg = GEOSTopologyPreserveSimplify_r(h, uni.get(), 0.5 * cell);
    if (!sg) throw RuntimeError("simplification of the regions failed");
    const geos::Geometry simp(h, sg);
    // Comes before the name lookup, so a label whose region has vanished is skipped even if it has
    // no name.
    if (GEOSisEmpty_r(h, simp.get())) continue;
    if (label < 0 || (size_t)label >= names.size())
      throw IndexError("no image name for label " + std::to_string(label));

    ojson geom = ojson::object();
    int type = GEOSGeomTypeId_r(h, simp.get());
    if (type == GEOS_POLYGON) {
      geom["type"] = "Polygon";
      geom["coordinates"] = polygon_coords(h, simp.get(), tr);
    } else {
      geom["type"] = "MultiPolygon";
      ojson polys_json = ojson::array();
      int n = GEOSGetNumGeometries_r(h, simp.get());
      for (int i = 0; i < n; ++i)
        polys_json.push_back(polygon_coords(h, GEOSGetGeometryN_r(h, simp.get(), i), tr));
      geom["coordinates"] = polys_json;
    }
    ojson feature = ojson::object();
    feature["type"] = "Feature";
    feature["properties"] = ojson::object();
    // read_edit looks for "anh" and "so" when the file comes back edited; "so" settles which
    // photograph is meant when several share a name.
    feature["properties"]["anh"] = names[label];
    feature["properties"]["so"] = label;
    feature["properties"]["dien_tich_m2"] = round1(area);
    feature["geometry"] = geom;
    features.push_back(std::move(feature));
  }
  ojson doc = ojson::object();
  doc["type"] = "FeatureCollection";
  doc["name"] = "duong_ghep";
  doc["features"] = features;
  write_replace(path, py_json_dumps(doc));
  return (long long)features.size();
}

}  // namespace velmora::seams
