#pragma once
// A file's reader as its host holds the file: the record layout, the colour depth and the
// raw blocks are the file's own steps, asked again whenever the reader needs them, so a
// host that has reassigned one of them is obeyed. The reader decides the order: the colour
// depth is settled before the first block is read, the depth a file remembers is used
// as it is, and every source of blocks is closed at its end or after an error.
#include <functional>
#include <memory>
#include <optional>

#include "base/callbacks.hpp"
#include "geodata/lidar/crs.hpp"
#include "geodata/lidar/points.hpp"
#include "geodata/lidar/settings.hpp"
#include "geodata/lidar/survey.hpp"

namespace velmora::lidar {

// Raw record blocks a file hands out in turn. A block is taken first and looked at
// after, so that a reader decides what an empty mark means and in which order it reads
// the layout and the rows.
class BlockFeed {
 public:
  virtual ~BlockFeed() = default;
  // Takes the next block; false at the end.
  virtual bool advance() = 0;
  // Whether the block taken is the source's empty mark (no block at all).
  virtual bool empty_mark() = 0;
  // The rows of the block taken: valid until the next advance or the feed's end.
  virtual RowsView rows() = 0;
  // Lets the source go; the block taken stays readable.
  virtual void close() = 0;
};

// The steps of one file.
struct HeldFile {
  std::function<int()> fmt;
  std::function<Layout()> layout;
  std::function<FileRecords()> records;
  std::function<bool()> has_rgb;
  // The file's colour-depth decision (normally `colour_depth` below).
  std::function<bool()> rgb16;
  // The depth the file remembers (none: not decided yet), and keeping a decision.
  std::function<std::optional<bool>()> remembered;
  std::function<void(bool)> remember;
  // The file's raw blocks of at most `size` records.
  std::function<std::unique_ptr<BlockFeed>(long long size)> raw_blocks;
};

// The colour depth of a file: the one it remembers, or else decided by rgb16_file (the
// probe is the first block of the file's raw blocks, whose source is let go before the
// block is read) and remembered.
bool colour_depth(const HeldFile& f);

// Decoded chunks over the file's raw blocks in blocks of `size` records, one row of
// every `step` kept and withheld records dropped unless `keep_withheld`. The colour depth
// is settled before the first block is taken when the file has colour; each block is
// decoded with the layout the file has when it is taken. Nothing is read before the first
// chunk is asked for; after an error or the last block the sequence yields nothing more.
class ChunkReader {
 public:
  ChunkReader(HeldFile file, long long size, long long step, bool keep_withheld);
  ChunkReader(ChunkReader&&) = default;
  ~ChunkReader();
  // The next chunk and the format it was decoded for; false at the end.
  bool next(Chunk& out, int& fmt);

 private:
  void finish();
  HeldFile file_;
  long long size_, step_;
  bool keep_;
  bool done_ = false;
  std::unique_ptr<BlockFeed> feed_;
};

// The survey of a file with its header box `bounds`: its records and layout, the colour
// depth settled when it has colour, then one pass over a plain file's mapped records or a
// compressed file's raw blocks in blocks of settings.CHUNK records (see `survey`).
struct FileSurvey {
  SurveyReport report;
  Layout layout;
  FileRecords records;
};
FileSurvey survey_file(const HeldFile& f, const double bounds[6], const ToEpsg* tf,
                       const Crs* crs, const Progress& progress, const Cancel& cancel,
                       const Settings& settings);

}  // namespace velmora::lidar
