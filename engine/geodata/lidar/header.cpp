/*
 * Decodes the fixed header of a LAS or LAZ file and then walks its variable-length records,
 * checking stated lengths against the file size before memory is sized from them. read_header
 * fills the fixed fields first, since they give the place and number of the records that read_vlrs
 * then collects. The point format and record length are checked last, so a damaged record list is
 * reported before an unsupported format. geokeys works separately, on a payload already in memory.
 */
#include "geodata/lidar/header.hpp"

#include "base/errors.hpp"
#include "geodata/lidar/errors.hpp"
#include "geodata/lidar/settings.hpp"

namespace velmora::lidar {

namespace {

// The 16-byte user identifier: cut at its first zero byte, ASCII, other bytes U+FFFD.
std::string user_text(const uint8_t* p) {
  std::string out;
  // An identifier that fills all 16 bytes has no zero byte, so the index bounds the loop too. Each
  // replaced byte adds three, giving at most 48.
  for (int i = 0; i < 16 && p[i] != 0; ++i) {
    if (p[i] < 128)
      out.push_back((char)p[i]);
    else
      out += "\xEF\xBF\xBD";
  }
  return out;
}

}  // namespace

// Trailing slashes are dropped first: for "/data/a.laz/" end becomes 11, the last slash before it
// is at 5, and the result is "a.laz".
std::string file_name(const std::string& path) {
  size_t end = path.size();
  while (end > 1 && path[end - 1] == '/') --end;
  size_t slash = path.rfind('/', end - 1);
  size_t start = slash == std::string::npos ? 0 : slash + 1;
  return path.substr(start, end - start);
}

std::vector<Vlr> read_vlrs(const File& f, uint64_t off, uint64_t count, bool ext) {
  std::vector<Vlr> out;
  const size_t hlen = ext ? 60 : 54;
  const uint64_t size = f.size();
  uint64_t pos = off;
  uint8_t h[60];
  for (uint64_t k = 0; k < count; ++k) {
    // The first test keeps the unsigned subtraction from wrapping when the offset lies past the
    // end of the file.
    if (pos > size || size - pos < hlen) break;  // header cut short: the list ends here
    if (f.read_at(pos, h, hlen) < hlen) break;
    pos += hlen;
    Vlr v;
    v.user = user_text(h + 2);
    v.id = le<uint16_t>(h + 18);
    v.length = ext ? le<uint64_t>(h + 20) : le<uint16_t>(h + 20);
    v.extended = ext;
    uint64_t left = size - pos;
    if (v.length > left)
      throw LasError(std::string(ext ? "EVLR" : "VLR") + " '" + v.user + "' " +
                     std::to_string(v.id) + " dai " + std::to_string(v.length) +
                     " byte vuot qua cuoi tep (con " + std::to_string(left) + " byte).");
    // An extended record that is not wanted keeps its stated length but gets an empty payload.
    // Plain records are always read, as their 16-bit length caps them at 65535 bytes.
    bool wanted = !ext || (v.user == "LASF_Projection" && v.length <= kMaxEvlrPayload);
    if (wanted && v.length > 0) {
      v.payload.resize((size_t)v.length);
      size_t got = f.read_at(pos, v.payload.data(), (size_t)v.length);
      v.payload.resize(got);
    }
    // Advances by the stated length even when the payload was skipped, so the next header is
    // found. The check above keeps pos within size.
    pos += v.length;
    out.push_back(std::move(v));
  }
  return out;
}

Header read_header(const std::string& path) {
  File f(path);
  uint8_t b[kHeader14] = {};
  size_t got = f.read_at(0, b, sizeof b);
  if (got < kMinHeader || std::memcmp(b, "LASF", 4) != 0)
    throw LasError("Khong phai tep LAS / LAZ: " + file_name(path));

  Header h;
  h.encoding = le<uint16_t>(b + 6);
  h.major = b[24];
  h.minor = b[25];
  h.hsize = le<uint16_t>(b + 94);
  h.offset = le<uint32_t>(b + 96);
  h.nvlr = le<uint32_t>(b + 100);
  uint8_t raw_fmt = b[104];
  // The top two bits flag compression and the low six hold the format: 131 gives compressed,
  // format 3.
  h.compressed = (raw_fmt & 192) != 0;
  h.fmt = raw_fmt & 63;
  h.rec = le<uint16_t>(b + 105);
  uint64_t legacy = le<uint32_t>(b + 107);
  for (int i = 0; i < 3; ++i) {
    h.scale[i] = le<double>(b + 131 + 8 * i);
    h.off_xyz[i] = le<double>(b + 155 + 8 * i);
  }
  double ext[6];
  for (int i = 0; i < 6; ++i) ext[i] = le<double>(b + 179 + 8 * i);
  // Stored as max x, min x, max y, min y, max z, min z.
  const int order[6] = {1, 0, 3, 2, 5, 4};
  for (int i = 0; i < 6; ++i) h.bounds[i] = ext[order[i]];

  h.n = legacy;
  bool v14 = h.major > 1 || (h.major == 1 && h.minor >= 4);
  // The 1.4 fields used here end at byte 255, so a shorter read cannot supply them. A zero 64-bit
  // count leaves the legacy count in force.
  if (v14 && h.hsize >= kHeader14) {
    if (got < 255)
      throw LasError("Header LAS " + std::to_string(h.major) + "." + std::to_string(h.minor) +
                     " bi cat: " + file_name(path) + " chi co " + std::to_string(got) + " byte.");
    h.ev_off = le<uint64_t>(b + 235);
    h.nev = le<uint32_t>(b + 243);
    uint64_t n64 = le<uint64_t>(b + 247);
    if (n64 != 0) h.n = n64;
  }

  h.vlrs = read_vlrs(f, h.hsize, h.nvlr, false);
  if (h.nev != 0 && h.ev_off != 0) {
    auto ev = read_vlrs(f, h.ev_off, h.nev, true);
    for (auto& v : ev) h.vlrs.push_back(std::move(v));
  }

  // Must come before the length check, which uses the format as an index into BASE_LEN.
  if (!format_known(h.fmt))
    throw LasError("Dang diem LAS " + std::to_string(h.fmt) + " khong ho tro.");
  if (h.rec < BASE_LEN[h.fmt])
    throw LasError("Do dai ban ghi " + std::to_string(h.rec) + " ngan hon dang diem " +
                   std::to_string(h.fmt) + " (" + std::to_string(BASE_LEN[h.fmt]) + " byte).");
  return h;
}

std::vector<std::pair<int, int>> geokeys(const std::string& payload) {
  std::vector<std::pair<int, int>> out;
  if (payload.size() < 8) return out;
  const size_t words = payload.size() / 2;
  auto word = [&](size_t i) { return (int)le<uint16_t>((const uint8_t*)payload.data() + 2 * i); };
  const int count = word(3);
  for (int k = 0; k < count; ++k) {
    // Four words of directory header come first, then four per key. A 16-byte payload has 8 words
    // and so room for one key; a count of 2 throws at the second, where 12 exceeds 8.
    size_t at = 4 + 4 * (size_t)k;
    if (at + 4 > words)
      throw ValueError("GeoKey directory announces " + std::to_string(count) +
                       " keys but holds only " + std::to_string(k));
    if (word(at + 1) == 0) out.emplace_back(word(at), word(at + 3));
  }
  return out;
}

}  // namespace velmora::lidar
