#pragma once
// Between label grids and vector geometry, over GDAL's vector layer: polygons of the
// 4-connected regions of a label grid, and geometries burnt into a label grid by cell
// centres.
#include <string>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>

namespace velmora {

// A north-up grid: west edge x0, north edge y1, square cells of `cell`.
struct GridGeo {
  double x0 = 0, y1 = 0, cell = 1;
};

struct LabelPolygon {
  int label = 0;
  std::string wkb;  // one Polygon, vertices at cell corners
};
// One polygon per 4-connected group of equal labels among the cells with label >= 0
// (GDAL's polygonize); `lab` is CV_32S.
std::vector<LabelPolygon> polygonize_labels(const cv::Mat& lab, const GridGeo& geo);

// An int32 grid of `fill`, then every geometry (GeoJSON geometry text) burnt in order with
// its value: a cell takes it when its centre lies inside; a later geometry overwrites.
// A geometry that OGR cannot build raises ValueError.
cv::Mat rasterize_geojson(const std::vector<std::pair<std::string, int>>& geoms, int H, int W,
                          const GridGeo& geo, int fill);

}  // namespace velmora
