#pragma once
// A file's reader over what its host says of the file: the attributes (format, record
// layout, records, colour, the colour depth it remembers) are read once when a reader
// starts, and the engine works from that; the colour-depth decision and the raw blocks are
// the engine's own unless the host has put its own function in their place, which is then
// obeyed. The reader decides the order: the colour depth is settled before the first block
// is read, the depth a file remembers is used as it is, and every source of blocks is
// closed at its end or after an error.
#include <functional>
#include <memory>
#include <optional>

#include "base/callbacks.hpp"
#include "geodata/lidar/blocks.hpp"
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

// What a file's host holds of it when a reader starts.
struct FileAttrs {
  int fmt = 0;
  long long rec = 0;  // as the host holds it: checked when the layout is taken
  double scale[3] = {1, 1, 1};
  double off[3] = {0, 0, 0};
  FileRecords records;
  bool has_rgb = false;
  // The colour depth the file remembers (none: not decided yet).
  std::optional<bool> rgb16;

  // The record layout, checked against the format (LasError).
  Layout layout() const;
};

// One file as a reader takes it: its attributes and the host's part.
struct HeldFile {
  FileAttrs attrs;
  // Keeps a colour-depth decision with the file's host (attrs.rgb16 keeps it too).
  std::function<void(bool)> remember;
  // The host's own colour-depth decision in place of colour_depth; none: the engine's.
  std::function<bool()> rgb16;
  // The host's own raw blocks of at most `size` records; none: the engine's over
  // attrs.records (a compressed file's with a decoder `make_decoder` makes).
  std::function<std::unique_ptr<BlockFeed>(long long size)> raw_blocks;
  RecordBlocks::MakeDecoder make_decoder;
};

// The file's raw blocks of at most `size` records: the host's, or the engine's reader of
// its records (nothing opened before the first block is taken).
std::unique_ptr<BlockFeed> raw_blocks(const HeldFile& f, long long size);

// The engine's own raw blocks of a file's records, at most `size` records each (mapped
// from a plain file, decoded from a compressed one): `records` is asked at the first block,
// when the reader is made. The end, an error or `close` lets the reader go, and after that
// the feed gives nothing more.
class RecordFeed final : public BlockFeed {
 public:
  RecordFeed(std::function<FileRecords()> records, RecordBlocks::MakeDecoder make_decoder,
             long long size)
      : records_(std::move(records)), make_decoder_(std::move(make_decoder)), size_(size) {}
  bool advance() override;
  bool empty_mark() override { return false; }
  RowsView rows() override;
  void close() override;
  // The block taken, handed over whole.
  RawBlock take() { return std::move(taken_); }
  // The record length of the blocks (known from the first block on).
  size_t rec() const { return rec_; }

 private:
  std::function<FileRecords()> records_;
  RecordBlocks::MakeDecoder make_decoder_;
  long long size_;
  size_t rec_ = 0;
  bool closed_ = false;
  std::unique_ptr<RecordBlocks> blocks_;
  RawBlock taken_;
};

// The colour depth of a file: the one it remembers, or else decided by rgb16_file (the
// probe is the first block of the file's raw blocks, whose source is let go before the
// block is read) and remembered.
bool colour_depth(HeldFile& f);

// The file's colour depth as a reader asks for it: the host's decision, or colour_depth.
bool file_rgb16(HeldFile& f);

// Decoded chunks over the file's raw blocks in blocks of `size` records, one row of
// every `step` kept and withheld records dropped unless `keep_withheld`. The colour depth
// is settled before the first block is taken when the file has colour; the layout is
// checked at each block taken. Nothing is read before the first chunk is asked for; after
// an error or the last block the sequence yields nothing more.
class ChunkReader {
 public:
  ChunkReader(HeldFile file, long long size, long long step, bool keep_withheld);
  // Over the file as `open` gives it at the first chunk; a failure of `open` ends the
  // sequence as any other error does.
  ChunkReader(std::function<HeldFile()> open, long long size, long long step,
              bool keep_withheld);
  ChunkReader(ChunkReader&&) = default;
  ~ChunkReader();
  // The next chunk and the format it was decoded for; false at the end.
  bool next(Chunk& out, int& fmt);

 private:
  void finish();
  std::function<HeldFile()> open_;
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
FileSurvey survey_file(HeldFile f, const double bounds[6], const ToEpsg* tf,
                       const Crs* crs, const Progress& progress, const Cancel& cancel,
                       const Settings& settings);

}  // namespace velmora::lidar
