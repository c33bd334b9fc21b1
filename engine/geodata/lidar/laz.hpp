#pragma once
// What a compressed (LAZ) file must satisfy before its points go to the LAZ decoder: the
// LASzip record (compressor, items and their sizes, chunk size) against the header, and
// the chunk table and each chunk's layer sizes against the file's size. The decoder
// sizes its buffers from these fields, so a field that lies would make it allocate
// gigabytes or run for minutes; every check raises LasError naming the file.
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "geodata/lidar/file.hpp"
#include "geodata/lidar/header.hpp"

namespace velmora::lidar {

struct LazItem {
  uint16_t type = 0, size = 0, version = 0;
};

struct LazInfo {
  uint16_t compressor = 0;  // 1 point-wise, 2 point-wise chunked, 3 layered chunked
  uint32_t chunk_size = 0;  // 0xFFFFFFFF: chunks of varying size
  std::vector<LazItem> items;
  std::string record;         // the LASzip record's payload, as the decoder takes it
  uint64_t table_offset = 0;  // 0 for a file without a chunk table
  uint32_t chunks = 0;
  bool variable() const { return chunk_size == 0xFFFFFFFFu; }
};

// The parallel decoder holds whole chunks of chunk_size records per thread, sized from
// the record alone: used only for fixed chunks of at most this many bytes.
inline constexpr uint64_t kParallelChunkBytes = 64ull << 20;
inline bool parallel_decoding(const LazInfo& z, uint64_t rec) {
  return z.table_offset != 0 && !z.variable() &&
         (uint64_t)z.chunk_size * rec <= kParallelChunkBytes;
}

// The LASzip record of `h` and the chunk table's place and count, checked.
LazInfo check_laz(const File& f, const Header& h);

// The chunk table as the decoder read it, (points, bytes) per chunk: the chunks must
// fill the point region, hold the announced points, and (layered) every chunk's layer
// sizes must fit the chunk.
void check_laz_chunks(const File& f, const Header& h, const LazInfo& z,
                      const std::vector<std::pair<uint64_t, uint64_t>>& table);

// The decoder a LAZ file's points go through (the host's laspy + lazrs): the reader
// checks the file and counts the records, the decoder only decodes.
class LazDecoder {
 public:
  virtual ~LazDecoder() = default;
  // Raises unless a decoder is at hand; asked before the file is read.
  virtual void require() = 0;
  // Opens `path` for decoding with the LASzip record's payload, once the header and the
  // record have passed their checks.
  virtual void open(const std::string& path, const std::string& record) = 0;
  // The chunk table as the decoder reads it, with the point data starting at `offset`:
  // (points, bytes) per chunk.
  virtual std::vector<std::pair<uint64_t, uint64_t>> chunk_table(uint64_t offset) = 0;
  // Starts decoding at the point data's start `offset`; `parallel` asks for the decoder
  // that holds whole chunks on threads of its own.
  virtual void start(uint64_t offset, bool parallel) = 0;
  // Decodes the next whole records into `out`, `bytes` long.
  virtual void decompress(uint8_t* out, size_t bytes) = 0;
};

// The records of a LAZ file in blocks, each decoded into memory of its own, so that the
// memory held is one block. Nothing is read before the first block is asked for; the
// file is checked as it is then, before the decoder sees any of it.
class LazReader {
 public:
  // `rec` and `n`: the record length and count the caller holds for the file.
  LazReader(std::string path, size_t rec, uint64_t n, LazDecoder& decoder);
  // The next block of at most `size` records (`rows` of them, `rec` bytes each) into
  // `out`; false at the end, or for a size below one.
  bool next(long long size, std::vector<uint8_t>& out, uint64_t& rows);

 private:
  void open();
  std::string path_;
  size_t rec_;
  uint64_t n_, pos_ = 0;
  LazDecoder& dec_;
  bool open_ = false;
};

}  // namespace velmora::lidar
