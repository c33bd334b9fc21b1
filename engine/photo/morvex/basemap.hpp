#pragma once
// Web-Mercator tiles over an orthophoto: the tile arithmetic, the parallel download of one
// zoom level and the joined mosaic.
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include <opencv2/core.hpp>

#include "base/callbacks.hpp"
#include "photo/morvex/settings.hpp"

namespace velmora::morvex {

// Column and row of the zoom-z tile holding (lon, lat); truncated toward zero, not clamped.
std::pair<long long, long long> tile_xy(double lon, double lat, long long z);

// Encoded bytes of one tile, or nothing for a tile without data. May be called from six
// threads at once. A velmora::Error counts as a tile without data; any other exception
// (a host's interrupt) ends the download.
using TileFetcher =
    std::function<std::optional<std::string>(long long z, long long x, long long y)>;

struct Bounds {
  double left = 0, bottom = 0, right = 0, top = 0;
};

struct Mosaic {
  cv::Mat mos;              // CV_8UC3, blue-green-red, 256 pixels per tile
  double mx0 = 0, my1 = 0;  // EPSG:3857 north-west corner
  double ext = 0;           // tile side in Web-Mercator metres
  int z = 0;
  double cover = 0;  // share of the requested tiles with data
};

// Width and height from a JPEG, PNG or WebP header; nothing when the header is unknown.
std::optional<std::pair<int, int>> image_size(const std::string& bytes);

// The finest of zoom 18, 17, 16 that needs at most MAX_TILES tiles and gets at least 0.85
// of them; RuntimeError when none does. `crs` is any text GDAL's SetFromUserInput takes.
Mosaic fetch_basemap(const Bounds& b, const std::string& crs, const TileFetcher& fetch,
                     const Progress& progress, const Settings& s);

}  // namespace velmora::morvex
