#pragma once
// The public header of a LAS 1.0 to 1.4 (or LAZ) file and its variable-length records.
// Every field is taken as untrusted: reads are bounded by the file's size, and a header
// that cannot describe a readable file raises LasError.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "geodata/lidar/file.hpp"

namespace velmora::lidar {

// The smallest header accepted (end of the legacy fields) and the LAS 1.4 header.
inline constexpr size_t kMinHeader = 227;
inline constexpr size_t kHeader14 = 375;
// Extended records can carry gigabytes of waveform data: only the coordinate-system
// records are read, and only up to this size.
inline constexpr uint64_t kMaxEvlrPayload = 64ull << 20;

struct Vlr {
  std::string user;  // UTF-8: ASCII with U+FFFD for bytes above 127
  uint16_t id = 0;
  std::string payload;  // bytes as stored (empty for an extended record left unread)
  uint64_t length = 0;  // record length as the record header states it
  bool extended = false;
};

struct Header {
  uint16_t encoding = 0;
  int major = 0, minor = 0;
  uint16_t hsize = 0;
  uint32_t offset = 0;
  uint32_t nvlr = 0;
  bool compressed = false;
  int fmt = 0;
  uint16_t rec = 0;
  uint64_t n = 0;
  double scale[3] = {0, 0, 0};
  double off_xyz[3] = {0, 0, 0};
  double bounds[6] = {0, 0, 0, 0, 0, 0};  // min x, max x, min y, max y, min z, max z
  uint64_t ev_off = 0;
  uint32_t nev = 0;
  std::vector<Vlr> vlrs;  // records, then extended records, each in file order
};

// Reads and checks the header and the (extended) variable-length records of `path`.
Header read_header(const std::string& path);

// One run of records starting at `off`: at most `count`, ending quietly at a record
// header cut by the end of the file. A payload that runs past the end raises LasError.
std::vector<Vlr> read_vlrs(const File& f, uint64_t off, uint64_t count, bool ext);

// Inline entries (key, value) of a GeoTIFF key directory payload, in directory order.
// Shorter than 8 bytes: none. A directory that announces more entries than it holds
// raises ValueError.
std::vector<std::pair<int, int>> geokeys(const std::string& payload);

// The file name (last path component) as used in messages.
std::string file_name(const std::string& path);

}  // namespace velmora::lidar
