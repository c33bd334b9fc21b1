#pragma once
// The raw record blocks of one file as a caller takes them in turn: memory maps of a plain
// file, decoded blocks of a compressed one. Nothing is opened before the first block.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "geodata/lidar/laz.hpp"
#include "geodata/lidar/points.hpp"
#include "geodata/lidar/survey.hpp"

namespace velmora::lidar {

// One block: `rows` records of `rec` bytes, either mapped from a plain file (`map`) or
// decoded into `bytes`.
struct RawBlock {
  std::shared_ptr<Mapping> map;
  std::vector<uint8_t> bytes;
  uint64_t rows = 0;
};

class RecordBlocks {
 public:
  // The decoder of a compressed file, made for its path.
  using MakeDecoder = std::function<std::unique_ptr<LazDecoder>(const std::string& path)>;
  // `make_decoder` is called here for a compressed file only (a plain one is mapped), and
  // the decoder lives as long as the sequence.
  RecordBlocks(FileRecords file, const MakeDecoder& make_decoder);
  // The next block of at most `size` records (a size below one gives none); false at the
  // end. A plain file of record length 0 raises LasError.
  bool next(long long size, RawBlock& out);
  size_t rec() const { return (size_t)file_.rec; }

 private:
  FileRecords file_;
  std::unique_ptr<LazDecoder> decoder_;  // before the reader that uses it
  std::unique_ptr<PointReader> las_;
  std::unique_ptr<LazReader> laz_;
};

// The survey's source over blocks a caller hands out one by one (none: the end); a block
// whose rows are not whole records of `rec` bytes, packed, raises ValueError.
BlockSource checked_blocks(std::function<std::optional<RowsView>()> next, size_t rec);

// The blocks a survey reads from a file of `rec`-byte records: a plain file's mapped here
// in blocks of at most `chunk` records; a compressed file's from the block reader that
// `open_compressed` makes (called at once, and for such a file only), checked as above.
BlockSource file_blocks(const FileRecords& f, size_t rec, uint64_t chunk,
                        const std::function<std::function<std::optional<RowsView>()>()>&
                            open_compressed);

// The keys of a decoded chunk's dictionary in their order: the formats from 6 on keep
// the overlap flag before the class, as they store it.
std::vector<const char*> chunk_keys(int fmt, bool rgb);

}  // namespace velmora::lidar
