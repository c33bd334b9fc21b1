/*
 * Drives a file from its held attributes to decoded chunks or a survey. ChunkReader settles the
 * colour depth, opens a feed of raw blocks, and for each block checks the layout, decodes and
 * filters. survey_file follows the same order but hands its blocks to survey. Functions supplied
 * by the host take precedence over the engine's own, and a feed is closed at its end or on an
 * error.
 */
#include "geodata/lidar/reader.hpp"

#include <utility>

#include "geodata/lidar/blocks.hpp"

namespace velmora::lidar {

Layout FileAttrs::layout() const {
  check_layout(fmt, rec);
  Layout lay;
  lay.fmt = fmt;
  lay.rec = (size_t)rec;
  for (int a = 0; a < 3; ++a) {
    lay.scale[a] = scale[a];
    lay.off[a] = off[a];
  }
  return lay;
}

bool RecordFeed::advance() {
  if (closed_) return false;
  try {
    if (!blocks_) {
      FileRecords r = records_();
      // Read before r is moved into the reader on the next line.
      rec_ = (size_t)r.rec;
      blocks_ = std::make_unique<RecordBlocks>(std::move(r), make_decoder_);
    }
    if (blocks_->next(size_, taken_)) return true;
  } catch (...) {
    close();
    throw;
  }
  close();
  return false;
}

RowsView RecordFeed::rows() {
  const uint8_t* data = taken_.map ? taken_.map->data() : taken_.bytes.data();
  return {data, (size_t)taken_.rows, rec_, rec_};
}

void RecordFeed::close() {
  closed_ = true;
  // taken_ is left alone, so rows still works on the last block after closing; colour_depth relies
  // on this.
  blocks_.reset();
}

std::unique_ptr<BlockFeed> raw_blocks(const HeldFile& f, long long size) {
  if (f.raw_blocks) return f.raw_blocks(size);
  // The records are copied into the lambda, so the feed does not depend on f outliving it.
  return std::make_unique<RecordFeed>([r = f.attrs.records] { return r; }, f.make_decoder, size);
}

bool colour_depth(HeldFile& f) {
  if (f.attrs.rgb16) return *f.attrs.rgb16;
  // Declared outside the lambda because the view it returns points into the probe's block, which
  // rgb16_file reads afterwards.
  std::unique_ptr<BlockFeed> probe;
  const bool deep = rgb16_file(
      f.attrs.fmt, [&] { return f.attrs.records; }, [&]() -> std::optional<RowsView> {
        probe = raw_blocks(f, (long long)kRgbProbeRecords);
        bool taken;
        try {
          taken = probe->advance();
        } catch (...) {
          probe->close();
          throw;
        }
        probe->close();
        if (!taken || probe->empty_mark()) return std::nullopt;
        return probe->rows();
      });
  // The host is told first; if that throws, attrs.rgb16 stays unset.
  if (f.remember) f.remember(deep);
  f.attrs.rgb16 = deep;
  return deep;
}

// A host's answer is not stored here, so the host is asked again on every call.
bool file_rgb16(HeldFile& f) { return f.rgb16 ? f.rgb16() : colour_depth(f); }

ChunkReader::ChunkReader(HeldFile file, long long size, long long step, bool keep_withheld)
    : file_(std::move(file)), size_(size), step_(step), keep_(keep_withheld) {}

ChunkReader::ChunkReader(std::function<HeldFile()> open, long long size, long long step,
                         bool keep_withheld)
    : open_(std::move(open)), size_(size), step_(step), keep_(keep_withheld) {}

ChunkReader::~ChunkReader() { feed_.reset(); }

void ChunkReader::finish() {
  // Marked done and the feed moved out before closing, so the reader is over even if close throws.
  done_ = true;
  std::unique_ptr<BlockFeed> f = std::move(feed_);
  if (f) f->close();
}

bool ChunkReader::next(Chunk& out, int& fmt) {
  if (done_) return false;
  try {
    // open_ is emptied before the call, so the file is opened at most once.
    if (open_) file_ = std::exchange(open_, nullptr)();
    if (!feed_) {
      // The result is dropped on purpose: colour_depth stores it in attrs, where the call during
      // decoding finds it.
      if (file_.attrs.has_rgb) file_rgb16(file_);
      feed_ = raw_blocks(file_, size_);
    }
    if (!feed_->advance()) {
      finish();
      return false;
    }
    const Layout lay = file_.attrs.layout();
    out = decode_block(feed_->rows(), step_, lay, [this] { return file_rgb16(file_); });
    // Dropping may leave zero rows; the empty chunk is still returned with true, since false means
    // the end.
    if (!keep_) drop_withheld(out);
    fmt = lay.fmt;
    return true;
  } catch (...) {
    finish();
    throw;
  }
}

FileSurvey survey_file(HeldFile f, const double bounds[6], const ToEpsg* tf, const Crs* crs,
                       const Progress& progress, const Cancel& cancel,
                       const Settings& settings) {
  FileSurvey out;
  out.records = f.attrs.records;
  out.layout = f.attrs.layout();
  if (f.attrs.has_rgb) file_rgb16(f);
  // A compressed file's blocks come from its raw blocks; a plain one is mapped here.
  std::unique_ptr<BlockFeed> feed;
  const BlockSource source =
      file_blocks(out.records, out.layout.rec, (uint64_t)settings.CHUNK, [&] {
        feed = raw_blocks(f, settings.CHUNK);
        return [&]() -> std::optional<RowsView> {
          // An empty mark ends the pass even when the feed has more blocks after it.
          if (!feed->advance() || feed->empty_mark()) return std::nullopt;
          return feed->rows();
        };
      });
  try {
    out.report = survey(out.layout, out.records.n, bounds, tf, crs, source, progress, cancel,
                        settings);
  } catch (...) {
    // feed stays null when no raw blocks were asked for, as with a plain file that is mapped.
    if (feed) feed->close();
    throw;
  }
  if (feed) feed->close();
  return out;
}

}  // namespace velmora::lidar
