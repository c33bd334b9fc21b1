/*
 * Turns one photograph file into a record of position, heights, angles, size, focal length and
 * lens data. read_meta drives the work: it scans the start of the file for XMP attributes, asks
 * EXIF for the position when XMP gives none, then reads the image header for the size and the 35
 * mm focal length. JPEG files are walked and their TIFF block decoded here, while other formats go
 * through exiv2. The parsers report bad input by throwing Malformed, which the public functions
 * turn into an empty result or a ValueError.
 */
#include "photo/brasken/meta.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <mutex>

#include <exiv2/exiv2.hpp>

#include "base/errors.hpp"

namespace velmora::brasken {

namespace {

// ---------------------------------------------------------------- text helpers

// Blanks as the interpreter's str.strip() sees them within Latin-1.
bool is_blank(unsigned char c) {
  return c == 9 || c == 10 || c == 11 || c == 12 || c == 13 || (c >= 28 && c <= 32) || c == 133 ||
         c == 160;
}

// The result is a view into the caller's text, which must outlive it. For a text of blanks alone
// the second loop stops at a, so the result is empty.
std::string_view strip(std::string_view t) {
  size_t a = 0, b = t.size();
  while (a < b && is_blank((unsigned char)t[a])) ++a;
  while (b > a && is_blank((unsigned char)t[b - 1])) --b;
  return t.substr(a, b - a);
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Word characters of a Latin-1 text: letters, digits, underscore and the Latin-1
// letters and numerals.
bool is_word(unsigned char c) {
  if (c < 128) return std::isalnum(c) || c == '_';
  return c == 170 || c == 178 || c == 179 || c == 181 || c == 185 || c == 186 ||
         (c >= 188 && c <= 190) || (c >= 192 && c != 215 && c != 247);
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower((unsigned char)a[i]) != std::tolower((unsigned char)b[i])) return false;
  return true;
}

// A run of digits with single underscores between digits; appends the digits to out.
bool digit_run(std::string_view t, size_t& i, std::string& out) {
  // "1_000" appends "1000". "1__0" stops at the first underscore and "_5" before taking anything,
  // so the unread rest is left at i for the caller to reject.
  size_t start = i;
  while (i < t.size()) {
    if (is_digit(t[i])) {
      out += t[i++];
    } else if (t[i] == '_' && i > start && is_digit(t[i - 1]) && i + 1 < t.size() &&
               is_digit(t[i + 1])) {
      ++i;
    } else {
      break;
    }
  }
  return i > start;
}

double finite_or_nan(double v) { return std::isfinite(v) ? v : NAN; }

// ---------------------------------------------------------------- file reading

std::ifstream open_or_throw(const std::string& path) {
  std::error_code ec;
  // On Linux a directory can be opened for reading and fails later, at the first read, so it is
  // told apart before the stream is made.
  if (std::filesystem::is_directory(path, ec)) throw OSError(EISDIR, path);
  // The stream reports failure without promising to set errno. Clearing it first keeps a stale
  // code from an earlier call out of the exception; ENOENT stands in when none was set.
  errno = 0;
  std::ifstream f(path, std::ios::binary);
  if (!f) throw OSError(errno ? errno : ENOENT, path);
  return f;
}

// ---------------------------------------------------------------- EXIF (TIFF) parsing
// Only what the metadata needs: the main directory's orientation and the GPS and Exif
// sub-directories. Every offset is checked against the segment.

struct Malformed {};

// A view of borrowed bytes, so the segment buffer must outlive it. The readers check their range
// and throw Malformed, and `le` picks the byte order: the bytes 01 12 read as 0x1201 when it is
// set and as 0x0112 when it is not.
struct Tiff {
  const unsigned char* p;
  size_t n;
  bool le;

  // Offsets come from the file: checked without arithmetic that could wrap.
  bool holds(size_t o, size_t len) const { return o <= n && n - o >= len; }
  uint16_t u16(size_t o) const {
    if (!holds(o, 2)) throw Malformed{};
    return le ? uint16_t(p[o] | p[o + 1] << 8) : uint16_t(p[o] << 8 | p[o + 1]);
  }
  uint32_t u32(size_t o) const {
    if (!holds(o, 4)) throw Malformed{};
    return le ? uint32_t(p[o]) | uint32_t(p[o + 1]) << 8 | uint32_t(p[o + 2]) << 16 |
                    uint32_t(p[o + 3]) << 24
              : uint32_t(p[o]) << 24 | uint32_t(p[o + 1]) << 16 | uint32_t(p[o + 2]) << 8 |
                    uint32_t(p[o + 3]);
  }
};

struct Entry {
  uint16_t type = 0;
  uint32_t count = 0;
  size_t data = 0;  // offset of the value bytes within the TIFF block
};

// Zero marks an unknown type. read_directory still lists such an entry, and number() refuses it
// when somebody asks for its value, so one odd tag does not spoil the directory.
size_t type_size(uint16_t type) {
  switch (type) {
    case 1:
    case 2:
    case 6:
    case 7:
      return 1;
    case 3:
    case 8:
      return 2;
    case 4:
    case 9:
    case 11:
      return 4;
    case 5:
    case 10:
    case 12:
      return 8;
    default:
      return 0;
  }
}

using Directory = std::vector<std::pair<uint16_t, Entry>>;

Directory read_directory(const Tiff& t, size_t off) {
  Directory dir;
  uint16_t count = t.u16(off);
  // The whole table is checked before the loop, so the entries below lie inside the block. The u16
  // read above has already shown that off + 2 is not past the end.
  if (!t.holds(off + 2, size_t(count) * 12)) throw Malformed{};
  for (size_t i = 0; i < count; ++i) {
    size_t e = off + 2 + i * 12;
    Entry en;
    en.type = t.u16(e + 2);
    en.count = t.u32(e + 4);
    size_t sz = type_size(en.type);
    // The product is taken in 64 bits because count comes from the file and can be close to 2^32,
    // which times 8 would wrap in 32 bits and pass for a small value.
    uint64_t bytes = uint64_t(sz) * en.count;
    // Values of up to four bytes sit in the entry itself, larger ones at the offset stored there.
    // One 16-bit number is read in place, three rationals (24 bytes) through the offset. That
    // offset is not checked here but when number() or text() uses it.
    en.data = bytes <= 4 ? e + 8 : t.u32(e + 8);
    dir.emplace_back(t.u16(e), en);
  }
  return dir;
}

// With a repeated tag the first entry wins. The pointer leads into the directory and holds as long
// as that directory lives unchanged.
const Entry* find(const Directory& d, uint16_t tag) {
  for (const auto& [k, e] : d)
    if (k == tag) return &e;
  return nullptr;
}

// Value i of a numeric entry as a double (rationals as their quotient; a zero
// denominator gives NaN). The value must lie inside the block.
double number(const Tiff& t, const Entry& e, uint32_t i) {
  size_t sz = type_size(e.type);
  if (sz == 0 || i >= e.count || e.type == 2 || e.type == 7) throw Malformed{};
  if (e.data > t.n) throw Malformed{};
  size_t o = e.data + size_t(i) * sz;
  if (!t.holds(o, sz)) throw Malformed{};
  switch (e.type) {
    case 1:
      return t.p[o];
    case 6:
      return (double)(int8_t)t.p[o];
    case 3:
      return t.u16(o);
    case 8:
      return (double)(int16_t)t.u16(o);
    case 4:
      return t.u32(o);
    case 9:
      return (double)(int32_t)t.u32(o);
    case 5: {
      double a = t.u32(o), b = t.u32(o + 4);
      return b == 0 ? NAN : a / b;
    }
    case 10: {
      double a = (int32_t)t.u32(o), b = (int32_t)t.u32(o + 4);
      return b == 0 ? NAN : a / b;
    }
    case 11: {
      uint32_t u = t.u32(o);
      float f;
      std::memcpy(&f, &u, 4);
      return f;
    }
    case 12: {
      // u32 has already put the bytes of each half in order; what remains is which half comes
      // first. Little-endian blocks store the low half first, big-endian ones the high half.
      uint64_t u = uint64_t(t.u32(o)) | uint64_t(t.u32(o + 4)) << 32;
      if (!t.le) u = uint64_t(t.u32(o)) << 32 | t.u32(o + 4);
      double d;
      std::memcpy(&d, &u, 8);
      return d;
    }
  }
  throw Malformed{};
}

std::string text(const Tiff& t, const Entry& e) {
  // The count includes the terminating zero, and trailing zeros are dropped below so that a stored
  // "S\0" compares equal to "S".
  if (!t.holds(e.data, e.count)) throw Malformed{};
  std::string s(reinterpret_cast<const char*>(t.p + e.data), e.count);
  while (!s.empty() && s.back() == '\0') s.pop_back();
  return s;
}

struct ExifFacts {
  int orientation = 1;
  std::optional<double> focal_35mm;
  // Set when the Exif sub-directory or its 35 mm value is malformed, which keeps damage distinct
  // from a value that is merely absent.
  bool focal_unreadable = false;
  std::optional<double> focal_length, focal_plane_xres, focal_plane_unit;
  std::optional<std::array<double, 3>> gps;  // only when asked for and usable
};

// A directory offset stored as a number (any numeric type, so possibly negative or
// fractional): one inside the block, or Malformed.
size_t offset_value(const Tiff& t, double v) {
  // Written as a negated range so that NaN, as from a rational with a zero denominator, fails too.
  // The test has to precede the cast, since converting an out-of-range double to an integer is
  // undefined.
  if (!(v >= 0.0 && v < (double)t.n)) throw Malformed{};
  return (size_t)v;
}

// An orientation value: ones that do not fit an int (or are not finite) count as unset.
int orientation_value(double v) {
  if (!(v >= (double)std::numeric_limits<int>::min() &&
        v <= (double)std::numeric_limits<int>::max()))
    return 1;
  return (int)v;
}

// Parses one EXIF block ("II*\0" / "MM\0*" TIFF structure). Malformed main directories
// and malformed values of the tags read throw Malformed; a GPS directory that does not
// give a position leaves `gps` empty.
ExifFacts parse_tiff(const unsigned char* p, size_t n, bool want_gps) {
  // Eight bytes hold the byte-order mark, the number 42 and the offset of the main directory.
  if (n < 8) throw Malformed{};
  Tiff t{p, n, true};
  if (p[0] == 'I' && p[1] == 'I')
    t.le = true;
  else if (p[0] == 'M' && p[1] == 'M')
    t.le = false;
  else
    throw Malformed{};
  // Read in the announced byte order, so this also catches a wrong mark: after "II" the bytes 00
  // 2A give 10752, not 42.
  if (t.u16(2) != 42) throw Malformed{};
  Directory main = read_directory(t, t.u32(4));

  ExifFacts out;
  if (const Entry* e = find(main, 274)) {
    out.orientation = orientation_value(number(t, *e, 0));
  }
  // The Exif sub-directory matters only to photographs without a calibrated focal
  // length, so a broken one is noted rather than fatal.
  if (const Entry* e = find(main, 34665)) {
    try {
      Directory ex = read_directory(t, offset_value(t, number(t, *e, 0)));
      // Read outside `tag`, so a malformed value here goes to the outer handler and the three lens
      // tags below stay unset.
      if (const Entry* f = find(ex, 41989)) out.focal_35mm = number(t, *f, 0);
      // The lens tags serve only photographs without a 35 mm value; a malformed one
      // counts as absent and leaves the others alone.
      auto tag = [&](uint16_t id, std::optional<double>& v) {
        try {
          if (const Entry* f = find(ex, id)) v = number(t, *f, 0);
        } catch (const Malformed&) {
          v.reset();
        }
      };
      tag(37386, out.focal_length);
      tag(41486, out.focal_plane_xres);
      tag(41488, out.focal_plane_unit);
    } catch (const Malformed&) {
      out.focal_35mm.reset();
      out.focal_unreadable = true;
    }
  }
  if (want_gps) {
    try {
      const Entry* g = find(main, 34853);
      if (!g) return out;
      Directory gps = read_directory(t, offset_value(t, number(t, *g, 0)));
      const Entry* lat = find(gps, 2);
      const Entry* lon = find(gps, 4);
      if (!lat || !lon) return out;
      auto dms = [&](const Entry& e) {
        // Degrees, minutes and seconds: 48, 30, 36 give 48 + 0.5 + 0.01 = 48.51. An entry with
        // fewer than three values throws, which leaves the position empty.
        return number(t, e, 0) + number(t, e, 1) / 60.0 + number(t, e, 2) / 3600.0;
      };
      auto upper = [](std::string s) {
        for (char& c : s) c = (char)std::toupper((unsigned char)c);
        return s;
      };
      // These stand when the reference tags are missing. Just "S" and "W", in either case, turn
      // the sign; other texts leave the coordinate positive.
      std::string lat_ref = "N", lon_ref = "E";
      if (const Entry* r = find(gps, 1)) lat_ref = text(t, *r);
      if (const Entry* r = find(gps, 3)) lon_ref = text(t, *r);
      double la = dms(*lat) * (upper(lat_ref) == "S" ? -1.0 : 1.0);
      double lo = dms(*lon) * (upper(lon_ref) == "W" ? -1.0 : 1.0);
      double alt = NAN;
      if (const Entry* a = find(gps, 6)) {
        double sign = 1.0;
        if (const Entry* r = find(gps, 5); r && r->count >= 1 && type_size(r->type) > 0) {
          // number() refuses types 2 and 7, so for these the first byte is looked at directly. In
          // both branches the value 1 makes the altitude negative.
          if (r->type == 7 || r->type == 2) {
            if (!t.holds(r->data, 1)) throw Malformed{};
            sign = t.p[r->data] == 1 ? -1.0 : 1.0;
          } else {
            sign = number(t, *r, 0) == 1.0 ? -1.0 : 1.0;
          }
        }
        alt = number(t, *a, 0) * sign;
      }
      // A zero denominator can leave NaN in any of the three, so a caller has to test them before
      // use, as read_meta does.
      out.gps = std::array<double, 3>{la, lo, alt};
    } catch (const Malformed&) {
      out.gps.reset();
    }
  }
  return out;
}

// ---------------------------------------------------------------- JPEG walking

struct FileFacts {
  ImageHeader header;
  std::optional<std::array<double, 3>> gps;
};

// The three exceptions share the range but are no frame headers: C4 defines Huffman tables, C8 is
// reserved and CC sets arithmetic coding conditions.
bool is_sof(int m) { return m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC; }

// Walks the JPEG segments up to the frame header; the first "Exif" APP1 segment is
// parsed. Throws Malformed for anything that is not a well-formed JPEG header.
FileFacts read_jpeg(std::ifstream& f, bool want_gps) {
  FileFacts out;
  // Turning the end of the file into Malformed is what ends the marker loops below on a truncated
  // file.
  auto get = [&]() -> int {
    int c = f.get();
    if (c == EOF) throw Malformed{};
    return c;
  };
  if (get() != 0xFF || get() != 0xD8) throw Malformed{};
  bool exif_seen = false;
  for (;;) {
    int c = get();
    while (c != 0xFF) c = get();  // stray bytes between segments are skipped, as decoders do
    int m = get();
    while (m == 0xFF) m = get();
    // These markers carry no length field; reading one would swallow the start of the next
    // segment.
    if (m == 0xD8 || m == 0x01 || (m >= 0xD0 && m <= 0xD7)) continue;
    if (m == 0xD9 || m == 0xDA) throw Malformed{};  // no frame header before the data
    int len = get() << 8;
    len |= get();
    // The length counts its own two bytes, so 2 means an empty body and anything less would make
    // `body` wrap.
    if (len < 2) throw Malformed{};
    size_t body = size_t(len) - 2;
    if (is_sof(m)) {
      if (body < 5) throw Malformed{};
      unsigned char b[5];
      if (!f.read(reinterpret_cast<char*>(b), 5)) throw Malformed{};
      // b[0] is the sample precision, followed by height and then width, high byte first: 08 0F A0
      // 17 70 is 4000 high and 6000 wide.
      out.header.stored_h = b[1] << 8 | b[2];
      out.header.stored_w = b[3] << 8 | b[4];
      if (out.header.stored_w <= 0 || out.header.stored_h <= 0) throw Malformed{};
      return out;
    }
    // APP1 segments also carry XMP, so the six-byte identifier decides. For other contents those
    // six bytes are already consumed, which is why the skip below is body - 6.
    if (m == 0xE1 && !exif_seen && body >= 6) {
      char id[6];
      if (!f.read(id, 6)) throw Malformed{};
      if (std::memcmp(id, "Exif\0\0", 6) == 0) {
        exif_seen = true;
        std::vector<unsigned char> seg(body - 6);
        if (!f.read(reinterpret_cast<char*>(seg.data()), (std::streamsize)seg.size()))
          throw Malformed{};
        // Malformed from here is not caught in this function: a broken main directory fails the
        // whole file, not just its EXIF values.
        ExifFacts e = parse_tiff(seg.data(), seg.size(), want_gps);
        out.header.orientation = e.orientation;
        out.header.focal_35mm = e.focal_35mm;
        out.header.focal_35mm_unreadable = e.focal_unreadable;
        out.header.focal_length = e.focal_length;
        out.header.focal_plane_xres = e.focal_plane_xres;
        out.header.focal_plane_unit = e.focal_plane_unit;
        out.gps = e.gps;
      } else if (!f.seekg((std::streamoff)(body - 6), std::ios::cur)) {
        throw Malformed{};
      }
      continue;
    }
    // Seeking beyond the end of a file can succeed; the next get() then finds no byte and throws.
    if (!f.seekg((std::streamoff)body, std::ios::cur)) throw Malformed{};
  }
}

// Other image formats go through exiv2, which reads headers only.
FileFacts read_other(const std::string& path, bool want_gps) {
  static std::once_flag quiet;
  // The log level belongs to the whole process, and call_once sets it a single time even when
  // several threads read images.
  std::call_once(quiet, [] { Exiv2::LogMsg::setLevel(Exiv2::LogMsg::mute); });
  FileFacts out;
  try {
    auto img = Exiv2::ImageFactory::open(path);
    if (!img.get()) throw Malformed{};
    img->readMetadata();
    out.header.stored_w = img->pixelWidth();
    out.header.stored_h = img->pixelHeight();
    if (out.header.stored_w <= 0 || out.header.stored_h <= 0) throw Malformed{};
    Exiv2::ExifData& ex = img->exifData();
    auto num = [&](const char* key) -> std::optional<double> {
      auto it = ex.findKey(Exiv2::ExifKey(key));
      if (it == ex.end() || it->count() < 1) return std::nullopt;
      return (double)it->toFloat(0);
    };
    if (auto o = num("Exif.Image.Orientation")) out.header.orientation = orientation_value(*o);
    out.header.focal_35mm = num("Exif.Photo.FocalLengthIn35mmFilm");
    out.header.focal_length = num("Exif.Photo.FocalLength");
    out.header.focal_plane_xres = num("Exif.Photo.FocalPlaneXResolution");
    out.header.focal_plane_unit = num("Exif.Photo.FocalPlaneResolutionUnit");
    if (want_gps) {
      auto la = ex.findKey(Exiv2::ExifKey("Exif.GPSInfo.GPSLatitude"));
      auto lo = ex.findKey(Exiv2::ExifKey("Exif.GPSInfo.GPSLongitude"));
      if (la != ex.end() && lo != ex.end() && la->count() >= 3 && lo->count() >= 3) {
        auto dms = [](const Exiv2::Exifdatum& d) {
          return (double)d.toFloat(0) + d.toFloat(1) / 60.0 + d.toFloat(2) / 3600.0;
        };
        auto ref = [&](const char* key, const char* dflt) {
          auto it = ex.findKey(Exiv2::ExifKey(key));
          std::string s = it == ex.end() ? dflt : it->toString();
          for (char& c : s) c = (char)std::toupper((unsigned char)c);
          return s;
        };
        double lat = dms(*la) * (ref("Exif.GPSInfo.GPSLatitudeRef", "N") == "S" ? -1.0 : 1.0);
        double lon = dms(*lo) * (ref("Exif.GPSInfo.GPSLongitudeRef", "E") == "W" ? -1.0 : 1.0);
        double alt = NAN;
        if (auto a = num("Exif.GPSInfo.GPSAltitude")) {
          auto r = num("Exif.GPSInfo.GPSAltitudeRef");
          alt = *a * (r && *r == 1.0 ? -1.0 : 1.0);
        }
        out.gps = std::array<double, 3>{lat, lon, alt};
      }
    }
  } catch (const Exiv2::AnyError&) {
    // Malformed is not derived from std::exception, so the ones thrown inside the block pass both
    // handlers, and library errors are turned into the same signal.
    throw Malformed{};
  } catch (const std::exception&) {
    throw Malformed{};
  }
  return out;
}

// Header (and optionally the GPS position) of an image file. OSError when the file
// cannot be opened; Malformed when it is not a readable image.
FileFacts read_file_facts(const std::string& path, bool want_gps) {
  std::ifstream f = open_or_throw(path);
  unsigned char sig[2] = {0, 0};
  f.read(reinterpret_cast<char*>(sig), 2);
  // The format is decided by content, not by file name. read_jpeg checks the signature itself,
  // hence the seek back to the start.
  if (f.gcount() == 2 && sig[0] == 0xFF && sig[1] == 0xD8) {
    f.seekg(0);
    return read_jpeg(f, want_gps);
  }
  f.close();
  std::error_code ec;
  // Keeps pipes and devices, which can be opened like files, away from exiv2.
  if (!std::filesystem::is_regular_file(path, ec)) throw Malformed{};
  return read_other(path, want_gps);
}

}  // namespace

// ---------------------------------------------------------------- public

std::optional<double> parse_number(std::string_view raw) {
  // Accepts one complete numeral and copies it without blanks and underscores: " -1_2.5e1 "
  // becomes "-12.5e1" and gives -125. "5." and ".5" pass, while ".", "1e" and "12m" give nothing.
  std::string_view t = strip(raw);
  size_t i = 0;
  std::string clean;
  if (i < t.size() && (t[i] == '+' || t[i] == '-')) clean += t[i++];
  std::string_view rest = t.substr(i);
  if (iequals(rest, "nan")) return clean == "-" ? -NAN : NAN;
  if (iequals(rest, "inf") || iequals(rest, "infinity")) return clean == "-" ? -INFINITY : INFINITY;
  bool int_part = digit_run(t, i, clean);
  bool frac_part = false;
  if (i < t.size() && t[i] == '.') {
    clean += t[i++];
    frac_part = digit_run(t, i, clean);
  }
  if (!int_part && !frac_part) return std::nullopt;
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    clean += t[i++];
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) clean += t[i++];
    if (!digit_run(t, i, clean)) return std::nullopt;
  }
  if (i != t.size()) return std::nullopt;
  // A numeral too large for a double, such as 1e999, comes back as infinity, so callers that need
  // a finite value must test for it.
  return std::strtod(clean.c_str(), nullptr);
}

const std::string* XmpMap::find(std::string_view key) const {
  for (const auto& [k, v] : items)
    if (k == key) return &v;
  return nullptr;
}

void XmpMap::set(std::string key, std::string value) {
  // A repeated key takes the later value but keeps its first place, so keys stay unique.
  for (auto& [k, v] : items)
    if (k == key) {
      v = std::move(value);
      return;
    }
  items.emplace_back(std::move(key), std::move(value));
}

// Scans for attributes and does not parse XML: drone-dji:GpsLatitude="48.5" yields the key
// GpsLatitude with the value 48.5, and entities inside a value stay as written. Both xmpmeta tags
// must lie within the first XMP_PREFIX bytes, otherwise the map is empty.
XmpMap parse_xmp(std::string_view bytes) {
  XmpMap out;
  if (bytes.size() > XMP_PREFIX) bytes = bytes.substr(0, XMP_PREFIX);
  size_t open = bytes.find("<x:xmpmeta");
  size_t close = bytes.find("</x:xmpmeta>");
  if (open == std::string_view::npos || close == std::string_view::npos || close <= open)
    return out;
  std::string_view s = bytes.substr(open, close - open);
  size_t i = 0;
  while ((i = s.find("drone", i)) != std::string_view::npos) {
    size_t j = i + 5;
    if (s.compare(j, 5, "-dji:") == 0)
      j += 5;
    else if (j < s.size() && s[j] == ':')
      j += 1;
    else {
      ++i;
      continue;
    }
    size_t k0 = j;
    while (j < s.size() && is_word((unsigned char)s[j])) ++j;
    if (j == k0 || s.compare(j, 2, "=\"") != 0) {
      ++i;
      continue;
    }
    size_t v0 = j + 2;
    size_t v1 = s.find('"', v0);
    if (v1 == std::string_view::npos) {
      ++i;
      continue;
    }
    out.set(std::string(s.substr(k0, j - k0)), std::string(s.substr(v0, v1 - v0)));
    // Going on after the closing quote keeps text inside a value from being taken for another
    // attribute.
    i = v1 + 1;
  }
  return out;
}

XmpMap read_xmp(const std::string& path) {
  std::ifstream f = open_or_throw(path);
  std::string buf(XMP_PREFIX, '\0');
  f.read(buf.data(), (std::streamsize)buf.size());
  // A file shorter than the buffer sets the fail and end bits but not the bad bit, so it is no
  // error; the resize below trims the buffer to what was read.
  if (f.bad()) throw OSError(EIO, path);
  buf.resize((size_t)f.gcount());
  return parse_xmp(buf);
}

std::optional<std::array<double, 3>> exif_gps(const std::string& path) noexcept {
  try {
    // Any failure, even a file that cannot be opened, reads as "no position" here.
    return read_file_facts(path, true).gps;
  } catch (...) {
    return std::nullopt;
  }
}

ImageHeader read_header(const std::string& path) {
  try {
    return read_file_facts(path, false).header;
  } catch (const Malformed&) {
    throw ValueError("cannot identify image file '" + path + "'");
  }
}

std::pair<long long, long long> oriented_size(const std::string& path) {
  ImageHeader h = read_header(path);
  return {h.w(), h.h()};
}

std::optional<MetaRecord> read_meta(const Settings& s, const std::string& path) {
  const XmpMap x = read_xmp(path);  // file-system errors reach the caller

  // A present value that is not a numeral rejects the photograph; "nan" and "inf" count
  // as missing, since no later step can use them.
  struct Bad {};
  auto num = [&](const char* key) -> std::optional<double> {
    const std::string* v = x.find(key);
    if (!v) return std::nullopt;
    std::optional<double> d = parse_number(*v);
    if (!d) throw Bad{};
    if (!std::isfinite(*d)) return std::nullopt;
    return d;
  };

  MetaRecord m;
  m.path = path;
  double gps_alt = NAN;
  try {
    // Both coordinates come from the XMP, or both from EXIF.
    const std::string* la = x.find("GpsLatitude");
    const std::string* lo = x.find("GpsLongitude");
    // The second spelling is tried when the first is absent.
    if (!lo) lo = x.find("GpsLongtitude");
    std::optional<double> lat, lon;
    if (la && lo) {
      lat = parse_number(*la);
      lon = parse_number(*lo);
      if (!lat || !lon) return std::nullopt;
      // One unusable coordinate drops both: a latitude of 48.1 with a longitude of "nan" sends the
      // whole position to EXIF, so the two sources are not mixed.
      if (!std::isfinite(*lat) || !std::isfinite(*lon)) lat.reset(), lon.reset();
    }
    if (!lat || !lon) {
      auto g = exif_gps(path);
      if (!g) return std::nullopt;
      lat = (*g)[0];
      lon = (*g)[1];
      gps_alt = finite_or_nan((*g)[2]);
      if (!std::isfinite(*lat) || !std::isfinite(*lon)) return std::nullopt;
    }
    m.lat = *lat;
    m.lon = *lon;
    std::optional<double> alt = num("RelativeAltitude");
    if (!alt) return std::nullopt;
    m.alt = *alt;
    // Unlike the other numbers, an unreadable absolute altitude does not reject the photograph.
    // The EXIF altitude replaces it, and that is NaN when the position came from the XMP.
    try {
      std::optional<double> a = num("AbsoluteAltitude");
      m.abs_alt = a ? *a : gps_alt;
    } catch (const Bad&) {
      m.abs_alt = gps_alt;
    }
    std::optional<double> yaw = num("GimbalYawDegree");
    // Reached when the gimbal yaw is absent or not finite. One that is no numeral has already
    // thrown Bad.
    if (!yaw) yaw = num("FlightYawDegree");
    if (!yaw) return std::nullopt;
    m.yaw = *yaw;
    m.pitch = num("GimbalPitchDegree").value_or(-90.0);
    const std::string* roll = x.find("GimbalRollDegree");
    m.roll = roll && !roll->empty() ? num("GimbalRollDegree").value_or(0.0) : 0.0;
  } catch (const Bad&) {
    return std::nullopt;
  }

  ImageHeader hd;
  try {
    hd = read_header(path);
  } catch (const ValueError&) {
    return std::nullopt;  // not an image, or a header that cannot be trusted
  }
  m.w = hd.w();
  m.h = hd.h();

  double f = 0.0;
  try {
    const std::string* cf = x.find("CalibratedFocalLength");
    if (cf && !cf->empty()) f = num("CalibratedFocalLength").value_or(0.0);
  } catch (const Bad&) {
    return std::nullopt;
  }
  m.calibrated = f > 0;
  if (f <= 0) {
    f = 0.0;
    if (hd.focal_35mm_unreadable) return std::nullopt;
    if (hd.focal_35mm && std::isfinite(*hd.focal_35mm) && *hd.focal_35mm != 0) {
      // Scales by the image diagonal, with the height raised to at least 3/4 of the width. A 4000
      // x 2250 image thus counts as 4000 x 3000: the diagonal is 5000, and a 35 mm value of 24
      // gives 24 * 5000 / 43.27, about 2773 pixels.
      double hh = std::max((double)m.h, 0.75 * (double)m.w);
      f = *hd.focal_35mm * std::hypot((double)m.w, hh) / 43.27;
    }
  }
  if (!(f > 0) || !std::isfinite(f) || m.alt <= 1) return std::nullopt;
  m.f = f;
  m.gsd = m.alt / f;
  m.pos_sigma = s.POS_SIGMA_DEFAULT;

  {
    // Uses parse_number and not num, so an unreadable deviation leaves the default sigma in place
    // and does not reject the photograph.
    auto rtk = [&](const char* key) -> std::optional<double> {
      const std::string* v = x.find(key);
      return parse_number(v ? *v : std::string("nan"));
    };
    std::optional<double> slon = rtk("RtkStdLon"), slat = rtk("RtkStdLat");
    if (slon && slat) {
      double sd = std::hypot(*slon, *slat);
      const std::string* fl = x.find("RtkFlag");
      std::string_view flag = strip(fl ? std::string_view(*fl) : std::string_view());
      if (std::isfinite(sd)) {
        // The flag picks the floor under three deviations. With 0.03 and 0.04, sd is 0.05 and 3 *
        // sd is 0.15: flag 50 gives 0.15, flag 34 gives 0.5. Other flags keep the default.
        if (flag == "50")
          m.pos_sigma = std::max(3 * sd, 0.05);
        else if (flag == "34")
          m.pos_sigma = std::max(3 * sd, 0.5);
      }
    }
  }

  const std::string* dd = x.find("DewarpData");
  const std::string* dfl = x.find("DewarpFlag");
  std::string_view dflag = strip(dfl ? std::string_view(*dfl) : std::string_view("0"));
  // A missing flag counts as "0", and any text other than the two zeros marks the image as already
  // corrected, in which case DewarpData is left unread.
  m.lens_corrected = !(dflag == "0" || dflag == "0.0");
  if (dd && !dd->empty() && (dflag == "0" || dflag == "0.0")) {
    std::string_view last(*dd);
    if (size_t p = last.rfind(';'); p != std::string_view::npos) last = last.substr(p + 1);
    std::vector<double> v;
    bool ok = true;
    size_t a = 0;
    for (;;) {
      size_t b = last.find(',', a);
      // An empty item, as between two commas or after a trailing one, is no numeral and discards
      // the whole list.
      std::string_view item = last.substr(a, b == std::string_view::npos ? last.npos : b - a);
      std::optional<double> d = parse_number(item);
      if (!d) {
        ok = false;
        break;
      }
      v.push_back(*d);
      if (b == std::string_view::npos) break;
      a = b + 1;
    }
    if (ok && v.size() >= 9) {
      bool finite =
          std::all_of(v.begin(), v.begin() + 9, [](double d) { return std::isfinite(d); });
      // Values past the ninth are not stored. Positive leading values with a non-finite one among
      // the nine set neither field, while a list made up of zeros marks the distortion as unknown.
      if (v[0] > 0 && v[1] > 0) {
        if (finite) {
          Dewarp d;
          std::copy(v.begin(), v.begin() + 9, d.begin());
          m.dewarp = d;
        }
      } else if (std::all_of(v.begin(), v.end(), [](double d) { return d == 0.0; })) {
        m.dist_unknown = true;
      }
    }
  }
  return m;
}

}  // namespace velmora::brasken
