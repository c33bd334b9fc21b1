#pragma once
// Point records of a plain LAS file: bounds-checked block mappings, decoding of record
// formats 0 to 10, and the colour-depth decision.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "geodata/lidar/file.hpp"

namespace velmora::lidar {

// What decoding needs to know of a file's records.
struct Layout {
  int fmt = 0;
  size_t rec = 0;
  double scale[3] = {1, 1, 1};
  double off[3] = {0, 0, 0};
};

// LasError unless `fmt` is a known format and `rec` holds its fields.
void check_layout(int fmt, long long rec);

// LasError unless `n` records of `rec` bytes from byte `offset` lie inside the file.
void check_point_region(const File& f, uint64_t offset, uint64_t n, uint64_t rec);

// A block of whole records mapped from the file: `rows` records, `rec` bytes apart.
struct MappedBlock {
  std::shared_ptr<Mapping> map;
  uint64_t rows = 0;
};

// Reads the records of a plain LAS file in blocks, each a mapping of its own, so memory
// held is bounded by the block size. The region is checked against the file when the
// reader is made.
class PointReader {
 public:
  PointReader(const std::string& path, uint64_t offset, uint64_t n, size_t rec);
  // The next block of at most `size` records; false at the end.
  bool next(uint64_t size, MappedBlock& out);
  uint64_t done() const { return pos_; }

 private:
  std::unique_ptr<File> file_;
  uint64_t offset_, n_, pos_ = 0;
  size_t rec_;
};

// The decoded attributes of m records. Flags are 0/1 bytes.
struct Chunk {
  size_t m = 0;
  bool has_rgb = false;
  std::vector<double> xyz;  // m x 3, scaled and offset
  std::vector<uint16_t> intensity;
  std::vector<uint8_t> ret, nret, withheld, overlap, cls;
  std::vector<uint8_t> rgb;  // m x 3, 8 bits per channel

  // Sets the row count to m (colour only when the chunk has it).
  void resize(size_t rows) {
    m = rows;
    xyz.resize(3 * rows);
    intensity.resize(rows);
    for (auto* v : {&ret, &nret, &withheld, &overlap, &cls}) v->resize(rows);
    if (has_rgb) rgb.resize(3 * rows);
  }
};

// Decodes m records starting at `rows`, `stride` bytes apart (a multiple of the record
// length for a thinned block). Each record must hold at least BASE_LEN[fmt] bytes.
Chunk decode(const uint8_t* rows, size_t m, size_t stride, const Layout& lay, bool rgb16);

// A block of records as a caller holds it: `rows` records of `cols` bytes each, `stride`
// bytes apart.
struct RowsView {
  const uint8_t* data = nullptr;
  size_t rows = 0, cols = 0, stride = 0;
};

// Decodes rows 0, step, 2 step ... of a block (every row for a step below 2). Records
// shorter than the format needs raise ValueError; `rgb16` (the file's colour depth) is
// asked only for a format with colour, after that check.
Chunk decode_block(const RowsView& block, long long step, const Layout& lay,
                   const std::function<bool()>& rgb16);

// Keeps the rows whose withheld flag is clear; returns whether any row was dropped.
bool drop_withheld(Chunk& c);

// Largest red, green or blue value of m records `stride` bytes apart (0 without colour).
unsigned colour_max(const uint8_t* rows, size_t m, size_t stride, int fmt);

// The colour-depth decision of a plain file: the largest colour value over an even
// sample of at most 300000 records is above 255.
bool rgb16_plain(const std::string& path, uint64_t offset, uint64_t n, size_t rec, int fmt);

// Records the colour-depth decision of a file reads at most: the first block of this
// many records when the file cannot be sampled evenly.
inline constexpr uint64_t kRgbProbeRecords = 200000;

// The colour-depth decision of a file of format `fmt` (false without colour): a plain
// file with points is sampled evenly (rgb16_plain, after its layout is checked); any
// other gives the first block `first_block` hands out (none: no records), whose largest
// colour value must be above 255.
struct FileRecords {
  std::string path;
  bool compressed = false;
  uint64_t offset = 0, n = 0;
  long long rec = 0;
};
bool rgb16_file(int fmt, const std::function<FileRecords()>& file,
                const std::function<std::optional<RowsView>()>& first_block);

// The thinned row count of a block of `rows` records keeping one of every `step`.
inline uint64_t thinned(uint64_t rows, long long step) {
  return step > 1 ? (rows + (uint64_t)step - 1) / (uint64_t)step : rows;
}

}  // namespace velmora::lidar
