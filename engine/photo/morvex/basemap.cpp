/*
 * Builds one georeferenced picture of the base map under a raster. fetch_basemap converts the
 * bounds to longitude and latitude, gets tile ranges from tile_xy and tries zooms from fine to
 * coarse until one fits the tile limit and delivers enough data. Downloads run in parallel, each
 * writing its own slot of a shared vector; decoding and pasting follow on the calling thread.
 * image_size reads dimensions from the encoded bytes, so a tile is decoded only when it has the
 * expected size.
 */
#include "photo/morvex/basemap.hpp"

#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

#include <opencv2/imgcodecs.hpp>

#include "base/crs.hpp"
#include "base/errors.hpp"
#include "base/pool.hpp"

namespace velmora::morvex {

// estimate calls this before anything else, so the later code can divide by MAX_WORK_SIDE and cast
// SEARCH_M to a pixel count.
void Settings::Check() const {
  if (MAX_TILES < 1) throw ValueError("MAX_TILES must be at least 1");
  if (MAX_WORK_SIDE < 1) throw ValueError("MAX_WORK_SIDE must be at least 1");
  if (TPL < 1) throw ValueError("TPL must be at least 1");
  if (!(SEARCH_M > 0) || !std::isfinite(SEARCH_M)) throw ValueError("SEARCH_M must be positive");
  // Written as a negation so that NaN is refused too; infinity passes and switches the residual
  // limit off.
  if (!(MAX_RMS_M >= 0)) throw ValueError("MAX_RMS_M must not be negative");
}

std::pair<long long, long long> tile_xy(double lon, double lat, long long z) {
  // Beyond 62 the shift below would overflow a signed 64-bit integer.
  if (z < 0 || z > 62) throw ValueError("zoom level out of range");
  const double n = (double)(1LL << z);  // exact: a power of two
  // Longitude 90 at zoom 18 gives 270 / 360 * 262144 = column 196608.
  double x = (lon + 180.0) / 360.0 * n;
  // Rows count from the north: latitude 0 gives n / 2 and higher latitudes give smaller rows.
  double y = (1.0 - std::asinh(std::tan(lat * M_PI / 180.0)) / M_PI) / 2.0 * n;
  return {(long long)std::trunc(x), (long long)std::trunc(y)};
}

namespace {

// The casts to uint8_t matter where char is signed, as a byte of 0x80 or more would otherwise turn
// negative. These readers do no bounds check; callers compare the size first.
uint32_t be16(const std::string& s, size_t i) { return ((uint8_t)s[i] << 8) | (uint8_t)s[i + 1]; }
uint32_t be32(const std::string& s, size_t i) { return (be16(s, i) << 16) | be16(s, i + 2); }
uint32_t le16(const std::string& s, size_t i) { return (uint8_t)s[i] | ((uint8_t)s[i + 1] << 8); }
uint32_t le24(const std::string& s, size_t i) { return le16(s, i) | ((uint8_t)s[i + 2] << 16); }

std::optional<std::pair<int, int>> jpeg_size(const std::string& s) {
  // Starts behind the two-byte start marker and hops from segment to segment until a frame header
  // turns up.
  size_t i = 2;
  while (i + 4 <= s.size()) {
    if ((uint8_t)s[i] != 0xFF) return std::nullopt;
    uint8_t m = (uint8_t)s[i + 1];
    if (m == 0xFF) {
      ++i;
      continue;
    }  // fill byte
    // These markers stand alone without a length field, so only their two bytes are skipped.
    if (m == 0xD8 || m == 0x01 || (m >= 0xD0 && m <= 0xD7)) {
      i += 2;
      continue;
    }
    if (m == 0xD9 || m == 0xDA) return std::nullopt;  // no frame header before the scan
    uint32_t len = be16(s, i + 2);
    if (len < 2) return std::nullopt;
    // C4, C8 and CC lie inside the frame-header range but mark other segments.
    bool sof = m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC;
    if (sof) {
      if (i + 9 > s.size()) return std::nullopt;
      // JPEG stores height before width; the pair is returned width first.
      return std::make_pair((int)be16(s, i + 7), (int)be16(s, i + 5));
    }
    // The length counts its own two bytes but not the marker: a segment at 2 with length 16 leads
    // to 20.
    i += 2 + len;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::pair<int, int>> image_size(const std::string& s) {
  if (s.size() >= 4 && (uint8_t)s[0] == 0xFF && (uint8_t)s[1] == 0xD8) return jpeg_size(s);
  // The cap at 2^30 keeps the cast to int from turning negative for huge header values.
  if (s.size() >= 24 && s.compare(0, 8, "\x89PNG\r\n\x1a\n") == 0 && s.compare(12, 4, "IHDR") == 0)
    return std::make_pair((int)std::min<uint32_t>(be32(s, 16), 1u << 30),
                          (int)std::min<uint32_t>(be32(s, 20), 1u << 30));
  if (s.size() >= 30 && s.compare(0, 4, "RIFF") == 0 && s.compare(8, 4, "WEBP") == 0) {
    std::string chunk = s.substr(12, 4);
    if (chunk == "VP8 ")
      return std::make_pair((int)(le16(s, 26) & 0x3FFF), (int)(le16(s, 28) & 0x3FFF));
    if (chunk == "VP8L") {
      uint32_t b = (uint8_t)s[21] | ((uint8_t)s[22] << 8) | ((uint8_t)s[23] << 16) |
                   ((uint32_t)(uint8_t)s[24] << 24);
      // Both sides are stored less one in 14 bits each, so a stored 255 means 256 pixels.
      return std::make_pair((int)((b & 0x3FFF) + 1), (int)(((b >> 14) & 0x3FFF) + 1));
    }
    if (chunk == "VP8X") return std::make_pair((int)le24(s, 24) + 1, (int)le24(s, 27) + 1);
  }
  return std::nullopt;
}

namespace {

// Corner longitudes and latitudes of the bounds in WGS 84.
void corners_ll(const Bounds& b, const std::string& crs, double lon[4], double lat[4]) {
  // All four corners are needed, since a projected grid is usually tilted against the meridians
  // and either left corner may be the westernmost.
  double x[4] = {b.left, b.left, b.right, b.right}, y[4] = {b.bottom, b.top, b.bottom, b.top};
  if (!crs::to_lonlat(crs, x, y))
    throw RuntimeError("cannot transform the raster's corners to WGS 84");
  for (int k = 0; k < 4; ++k) lon[k] = x[k], lat[k] = y[k];
}

}  // namespace

Mosaic fetch_basemap(const Bounds& b, const std::string& crs, const TileFetcher& fetch,
                     const Progress& progress, const Settings& s) {
  double lon[4], lat[4];
  corners_ll(b, crs, lon, lat);
  const double lo_min = *std::min_element(lon, lon + 4), lo_max = *std::max_element(lon, lon + 4);
  const double la_min = *std::min_element(lat, lat + 4), la_max = *std::max_element(lat, lat + 4);
  for (int z : {18, 17, 16}) {
    // Rows grow southward, so the minimum latitude yields the last row y1 and the maximum yields
    // the first row y0.
    auto [x0, y1] = tile_xy(lo_min, la_min, z);
    auto [x1, y0] = tile_xy(lo_max, la_max, z);
    const long long nx = x1 - x0 + 1, ny = y1 - y0 + 1;
    // An empty or oversized range is never downloaded (its count is not even formed when
    // it would overflow).
    if (nx <= 0 || ny <= 0 || nx > s.MAX_TILES || ny > s.MAX_TILES || nx * ny > s.MAX_TILES)
      continue;
    const size_t n = (size_t)(nx * ny);
    std::vector<std::pair<long long, long long>> tiles;
    tiles.reserve(n);
    for (long long x = x0; x <= x1; ++x)
      for (long long y = y0; y <= y1; ++y) tiles.emplace_back(x, y);
    report(progress,
           "  Tai " + std::to_string(n) + " o ban do nen (zoom " + std::to_string(z) + ")\u2026");
    std::vector<std::optional<std::string>> got(n);
    // No lock is needed: task i writes only got[i], and the vector is not resized meanwhile.
    parallel_for(n, 6, [&](size_t i) {
      try {
        got[i] = fetch(z, tiles[i].first, tiles[i].second);
      } catch (const Error&) {
        got[i].reset();
      }
    });
    size_t with_data = 0;
    for (auto& g : got)
      if (g && !g->empty()) ++with_data;
    // With 10 tiles the threshold is 8.5, so 9 are enough and 8 send the loop to the next zoom.
    if ((double)with_data < 0.85 * (double)n) {
      report(progress, "  Zoom " + std::to_string(z) + ": chi co " + std::to_string(with_data) +
                           "/" + std::to_string(n) + " o -> thu zoom thap hon");
      continue;
    }
    Mosaic m;
    // Tiles skipped below stay black, which the matching in estimate reads as no base map.
    m.mos = cv::Mat::zeros((int)(256 * ny), (int)(256 * nx), CV_8UC3);
    for (size_t i = 0; i < n; ++i) {
      if (!got[i] || got[i]->empty()) continue;
      // The header decides first: a tile of another size is never decoded, so a hostile
      // server cannot make the decoder allocate a huge image.
      auto size = image_size(*got[i]);
      if (!size || size->first != 256 || size->second != 256) continue;
      // Wraps the downloaded bytes without copying, so got[i] must stay unchanged while buf is in
      // use.
      cv::Mat buf(1, (int)got[i]->size(), CV_8U, (void*)got[i]->data());
      cv::Mat img;
      try {
        img = cv::imdecode(buf, cv::IMREAD_COLOR);
      } catch (const cv::Exception&) {
        continue;
      }
      if (img.empty() || img.rows != 256 || img.cols != 256 || img.type() != CV_8UC3) continue;
      int r = (int)(256 * (tiles[i].second - y0)), c = (int)(256 * (tiles[i].first - x0));
      img.copyTo(m.mos(cv::Rect(c, r, 256, 256)));
    }
    const double R = 6378137.0, O = M_PI * R;
    // The world's side is 2 * O, so a tile at zoom 18 spans about 152.87 m in projected metres, or
    // roughly 0.6 m per pixel.
    m.ext = 2 * O / (double)(1LL << z);
    m.mx0 = -O + (double)x0 * m.ext;
    m.my1 = O - (double)y0 * m.ext;
    m.z = z;
    m.cover = (double)with_data / (double)n;
    return m;
  }
  // Reached when no zoom passed, be it for the tile count or for missing data.
  throw RuntimeError("Khong tai du o ban do nen (kiem tra ket noi Internet hoac nguon ban do).");
}

}  // namespace velmora::morvex
