#pragma once
// One input through the photo metadata reader: the XMP search on the bytes, then the
// bytes as an image file, and as the EXIF block of a minimal JPEG (so that mutations
// reach the TIFF directories, the orientation and the GPS sub-directory directly).
// The reader must answer (possibly nothing) or raise its own error.
#include <cmath>
#include <cstring>
#include <string_view>
#include <vector>

#include "memfile.hpp"
#include "base/errors.hpp"
#include "dense/tolvane/photos.hpp"
#include "photo/brasken/meta.hpp"

namespace velmora::fuzz {

inline void meta_file(const uint8_t* data, size_t size) {
  MemFile f(data, size);
  if (!f.ok()) return;
  try {
    brasken::read_header(f.path());
  } catch (const velmora::Error&) {}
  // The focal-length tiers over whatever the lens tags hold: always a finite positive value.
  try {
    const tolvane::ImageInfo i = tolvane::read_image_info(f.path());
    if (!(std::isfinite(i.f) && i.f > 0.0) && i.w > 0 && i.h > 0) __builtin_trap();
  } catch (const velmora::Error&) {}
  (void)brasken::exif_gps(f.path());
}

inline int meta_one(const uint8_t* data, size_t size) {
  (void)brasken::parse_xmp(std::string_view(reinterpret_cast<const char*>(data), size));
  meta_file(data, size);
  if (size > 65000) return 0;
  // SOI, APP1 "Exif\0\0" + the input, SOF0 of 8 x 8 pixels, EOI.
  std::vector<uint8_t> jpg = {0xFF, 0xD8, 0xFF, 0xE1};
  const size_t len = size + 8;
  jpg.push_back(uint8_t(len >> 8));
  jpg.push_back(uint8_t(len));
  jpg.insert(jpg.end(), {'E', 'x', 'i', 'f', 0, 0});
  jpg.insert(jpg.end(), data, data + size);
  jpg.insert(jpg.end(), {0xFF, 0xC0, 0x00, 0x0B, 0x08, 0x00, 0x08, 0x00, 0x08, 0x01, 0x01, 0x11,
                         0x00, 0xFF, 0xD9});
  meta_file(jpg.data(), jpg.size());
  return 0;
}

}  // namespace velmora::fuzz
