#pragma once
// What a compressed (LAZ) file must satisfy before its points go to the LAZ decoder: the
// LASzip record (compressor, items and their sizes, chunk size) against the header, and
// the chunk table and each chunk's layer sizes against the file's size. The decoder
// sizes its buffers from these fields, so a field that lies would make it allocate
// gigabytes or run for minutes; every check raises LasError naming the file.
#include <cstdint>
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

}  // namespace velmora::lidar
