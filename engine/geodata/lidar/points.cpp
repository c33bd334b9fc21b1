/*
 * Turns fixed-length LAS point records into per-attribute arrays and decides whether a file's
 * colours use 8 or 16 bits. Records come either from a file, mapped block by block after a bounds
 * check, or from a block the caller already holds. decode_block checks the record width, settles
 * the colour depth and thins by widening the stride, then leaves the field extraction to decode.
 * The depth is one answer for a whole file, taken from a sample, because a single dark block could
 * not tell the two scales apart.
 */
#include "geodata/lidar/points.hpp"

#include <algorithm>

#include "geodata/lidar/errors.hpp"
#include "geodata/lidar/header.hpp"
#include "geodata/lidar/settings.hpp"

namespace velmora::lidar {

void check_layout(int fmt, long long rec) {
  // This test must come first, as fmt indexes BASE_LEN below. Records longer than the format needs
  // pass; decoding steps over their extra bytes.
  if (!format_known(fmt)) throw LasError("Dang diem LAS " + std::to_string(fmt) + " khong ho tro.");
  if (rec < BASE_LEN[fmt])
    throw LasError("Do dai ban ghi " + std::to_string(rec) + " ngan hon dang diem " +
                   std::to_string(fmt) + " (" + std::to_string(BASE_LEN[fmt]) + " byte).");
}

void check_point_region(const File& f, uint64_t offset, uint64_t n, uint64_t rec) {
  const uint64_t size = f.size();
  // The product is taken in 128 bits because 64 could wrap: 2^60 records of 32 bytes would come
  // out as 0 and pass.
  unsigned __int128 end = (unsigned __int128)n * rec + offset;
  if (end > size)
    throw LasError("Tep LAS bi cat hoac header sai: " + std::to_string(n) + " diem x " +
                   std::to_string(rec) + " byte tu byte " + std::to_string(offset) +
                   " vuot qua cuoi tep " + file_name(f.path()) + " (" + std::to_string(size) +
                   " byte).");
}

PointReader::PointReader(const std::string& path, uint64_t offset, uint64_t n, size_t rec)
    : offset_(offset), n_(n), rec_(rec) {
  // With no records the file is never opened and file_ stays null; next returns before touching
  // it.
  if (n_ == 0) return;
  file_ = std::make_unique<File>(path);
  check_point_region(*file_, offset_, n_, rec_);
}

bool PointReader::next(uint64_t size, MappedBlock& out) {
  if (pos_ >= n_ || size == 0) return false;
  uint64_t rows = std::min<uint64_t>(size, n_ - pos_);
  // The file may have shrunk since the region was checked.
  check_point_region(*file_, offset_, pos_ + rows, rec_);
  out.map = std::make_shared<Mapping>(*file_, offset_ + pos_ * rec_, rows * rec_);
  out.rows = rows;
  // Moved only once the mapping exists, so a throw above leaves the position unchanged. With 5
  // records and size 2 the blocks hold 2, 2 and 1.
  pos_ += rows;
  return true;
}

Chunk decode(const uint8_t* rows, size_t m, size_t stride, const Layout& lay, bool rgb16) {
  Chunk c;
  const int o = rgb_offset(lay.fmt);
  // Must be set before resize, which gives rgb its room only when the flag is on.
  c.has_rgb = o >= 0;
  c.resize(m);
  const bool extended = lay.fmt >= 6;
  for (size_t i = 0; i < m; ++i) {
    const uint8_t* r = rows + i * stride;
    for (int a = 0; a < 3; ++a)
      c.xyz[3 * i + a] = (double)le<int32_t>(r + 4 * a) * lay.scale[a] + lay.off[a];
    c.intensity[i] = le<uint16_t>(r + 12);
    const uint8_t b14 = r[14], b15 = r[15];
    // Formats 6 and up use four bits per return number: byte 14 = 0x21 is return 1 of 2. Older
    // ones use three: 0x11 means the same there.
    if (extended) {
      c.ret[i] = b14 & 15;
      c.nret[i] = b14 >> 4;
      c.withheld[i] = (b15 & 4) != 0;
      c.overlap[i] = (b15 & 8) != 0;
      c.cls[i] = r[16];
    } else {
      c.ret[i] = b14 & 7;
      c.nret[i] = (b14 >> 3) & 7;
      c.withheld[i] = (b15 & 128) != 0;
      c.cls[i] = b15 & 31;
      // Older formats have no overlap bit here, so class 12 stands for it; the class itself is
      // kept.
      c.overlap[i] = c.cls[i] == 12;
    }
    if (c.has_rgb) {
      for (int k = 0; k < 3; ++k) {
        unsigned v = le<uint16_t>(r + o + 2 * k);
        // 0x1234 becomes 0x12 at 16 bits; at 8 bits a value such as 300 is clipped to 255 instead
        // of wrapping.
        c.rgb[3 * i + k] = (uint8_t)(rgb16 ? v >> 8 : std::min(v, 255u));
      }
    }
  }
  return c;
}

bool drop_withheld(Chunk& c) {
  size_t keep = 0;
  for (size_t i = 0; i < c.m; ++i) keep += c.withheld[i] == 0;
  if (keep == c.m) return false;
  size_t j = 0;
  // Compacts in place: j never passes i, so no row is overwritten before it has been copied.
  for (size_t i = 0; i < c.m; ++i) {
    if (c.withheld[i]) continue;
    for (int a = 0; a < 3; ++a) c.xyz[3 * j + a] = c.xyz[3 * i + a];
    c.intensity[j] = c.intensity[i];
    c.ret[j] = c.ret[i];
    c.nret[j] = c.nret[i];
    c.withheld[j] = 0;
    c.overlap[j] = c.overlap[i];
    c.cls[j] = c.cls[i];
    if (c.has_rgb)
      for (int k = 0; k < 3; ++k) c.rgb[3 * j + k] = c.rgb[3 * i + k];
    ++j;
  }
  c.resize(keep);
  return true;
}

unsigned colour_max(const uint8_t* rows, size_t m, size_t stride, int fmt) {
  const int o = rgb_offset(fmt);
  if (o < 0) return 0;
  unsigned mx = 0;
  for (size_t i = 0; i < m; ++i) {
    const uint8_t* r = rows + i * stride + o;
    mx = std::max({mx, (unsigned)le<uint16_t>(r), (unsigned)le<uint16_t>(r + 2),
                   (unsigned)le<uint16_t>(r + 4)});
  }
  return mx;
}

bool rgb16_plain(const std::string& path, uint64_t offset, uint64_t n, size_t rec, int fmt) {
  if (rgb_offset(fmt) < 0 || n == 0) return false;
  check_layout(fmt, (long long)rec);
  File f(path);
  check_point_region(f, offset, n, rec);
  // One record in s is looked at: a million records give s = 5 and 200000 samples.
  const uint64_t s = std::max<uint64_t>(1, n / 200000);
  // Records 0, s, 2s ... read through windows of about 64 MiB, each unmapped after use,
  // so a huge file never has all its pages mapped at once.
  const uint64_t per_window = std::max<uint64_t>(1, (64ull << 20) / (s * rec)) * s;
  unsigned mx = 0;
  // The window length is a multiple of s, so every window starts on a sampled record.
  for (uint64_t a = 0; a < n; a += per_window) {
    const uint64_t rows = std::min(per_window, n - a);
    // The mapping ends with the last sampled record: 6 rows at s = 3 sample rows 0 and 3 and map 4
    // records.
    Mapping map(f, offset + a * rec, (rows - 1) / s * s * rec + rec);
    mx = std::max(mx, colour_max(map.data(), (size_t)((rows + s - 1) / s), (size_t)(s * rec), fmt));
  }
  return mx > 255;
}

Chunk decode_block(const RowsView& b, long long step, const Layout& lay,
                   const std::function<bool()>& rgb16) {
  if (b.rows > 0 && b.cols < (size_t)BASE_LEN[lay.fmt])
    throw velmora::ValueError("point block rows of " + std::to_string(b.cols) +
                              " bytes are shorter than format " + std::to_string(lay.fmt) +
                              " needs (" + std::to_string(BASE_LEN[lay.fmt]) + ")");
  const bool deep = rgb_offset(lay.fmt) >= 0 ? rgb16() : false;
  const size_t m = (size_t)thinned(b.rows, step);
  // Five rows 30 bytes apart at step 2 become three rows 60 bytes apart.
  const size_t stride = b.stride * (size_t)(step > 1 ? step : 1);
  return decode(b.data, m, stride, lay, deep);
}

bool rgb16_file(int fmt, const std::function<FileRecords()>& file,
                const std::function<std::optional<RowsView>()>& first_block) {
  if (rgb_offset(fmt) < 0) return false;
  const FileRecords f = file();
  if (!f.compressed && f.n > 0) {
    // Checked while rec is still signed, so a negative length is refused before the cast.
    check_layout(fmt, f.rec);
    return rgb16_plain(f.path, f.offset, f.n, (size_t)f.rec, fmt);
  }
  const std::optional<RowsView> b = first_block();
  // Short rows give false here instead of an error; decode_block is what raises for them.
  if (!b || b->rows == 0 || b->cols < (size_t)BASE_LEN[fmt]) return false;
  return colour_max(b->data, b->rows, b->stride, fmt) > 255;
}

}  // namespace velmora::lidar

