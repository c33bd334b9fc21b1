#pragma once
// Photo metadata: the drone maker's XMP packet, the EXIF GPS and focal-length fallbacks,
// the decoded (oriented) size, RTK position accuracy and lens dewarp data.
#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "photo/brasken/settings.hpp"

namespace velmora::brasken {

// Lens calibration in stored order fx, fy, dcx, dcy, k1, k2, p1, p2, k3 (pixels of the
// full-resolution photograph; dcx, dcy are offsets of the principal point from the
// image centre).
using Dewarp = std::array<double, 9>;

// One photograph's metadata. A record from read_meta has every field set.
struct MetaRecord {
  std::string path;
  double lat = 0.0;      // degrees, north positive
  double lon = 0.0;      // degrees, east positive
  double alt = 0.0;      // metres above the take-off point
  double abs_alt = 0.0;  // metres; NaN when unknown
  double yaw = 0.0;      // degrees
  double pitch = -90.0;  // degrees; -90 looks straight down
  double roll = 0.0;     // degrees
  long long w = 0;       // decoded width, EXIF orientation applied
  long long h = 0;       // decoded height, EXIF orientation applied
  bool calibrated = false;
  double f = 0.0;          // focal length, pixels
  double gsd = 0.0;        // metres per pixel: alt / f
  double pos_sigma = 0.0;  // metres
  std::optional<Dewarp> dewarp;
  bool dist_unknown = false;  // DewarpData declared all zero
  // DewarpFlag other than "0": the maker has already corrected the pixels for the lens.
  bool lens_corrected = false;
};

// Bytes of the file searched for the XMP packet; nothing beyond is read.
inline constexpr std::size_t XMP_PREFIX = 262144;

// The drone attributes of the XMP packet, in first-seen order; a repeated name keeps its
// first position and takes the later value (as a Python dict does).
struct XmpMap {
  std::vector<std::pair<std::string, std::string>> items;
  const std::string* find(std::string_view key) const;
  void set(std::string key, std::string value);
};

// The attributes drone:Name="..." / drone-dji:Name="..." between "<x:xmpmeta" and
// "</x:xmpmeta>" in the first XMP_PREFIX bytes. Throws OSError when the file cannot be
// opened or read.
XmpMap read_xmp(const std::string& path);
// The same scan over bytes already in memory (at most XMP_PREFIX of them are looked at).
XmpMap parse_xmp(std::string_view bytes);

// Latitude, longitude (degrees) and altitude (metres, NaN when absent) from the EXIF GPS
// directory; nothing when the file has none usable. Never throws.
std::optional<std::array<double, 3>> exif_gps(const std::string& path) noexcept;

// What the image header says, without decoding pixels.
struct ImageHeader {
  long long stored_w = 0, stored_h = 0;  // as stored
  int orientation = 1;                   // EXIF tag 274, 1 when absent
  std::optional<double> focal_35mm;      // EXIF tag 41989
  bool focal_35mm_unreadable = false;    // the Exif sub-directory is broken
  // The focal length in millimetres and the focal-plane resolution (pixels per unit of
  // the unit code: 2 inch, 3 cm, 4 mm, 5 um), each absent when missing or malformed.
  std::optional<double> focal_length;      // EXIF tag 37386
  std::optional<double> focal_plane_xres;  // EXIF tag 41486
  std::optional<double> focal_plane_unit;  // EXIF tag 41488
  long long w() const { return orientation >= 5 && orientation <= 8 ? stored_h : stored_w; }
  long long h() const { return orientation >= 5 && orientation <= 8 ? stored_w : stored_h; }
};
// The header of an image file. Throws OSError when the file cannot be opened and
// ValueError when it is not a readable image.
ImageHeader read_header(const std::string& path);

// Decoded width and height once the EXIF orientation is applied (5 to 8 swap the sides).
// Throws as read_header.
std::pair<long long, long long> oriented_size(const std::string& path);

// The metadata record of one photograph, or nothing when it carries no usable drone
// metadata (no XMP altitude or yaw, no position, no focal length, malformed numbers,
// not an image, non-finite values). Throws OSError only when the file cannot be opened
// or read.
std::optional<MetaRecord> read_meta(const Settings& s, const std::string& path);

// A numeral as the metadata writes it: one decimal floating-point number with optional
// surrounding blanks ("nan" and "inf" accepted). Nothing for any other text.
std::optional<double> parse_number(std::string_view text);

}  // namespace velmora::brasken
