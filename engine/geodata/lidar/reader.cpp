#include "geodata/lidar/reader.hpp"

#include <utility>

#include "geodata/lidar/blocks.hpp"

namespace velmora::lidar {

bool colour_depth(const HeldFile& f) {
  if (std::optional<bool> known = f.remembered()) return *known;
  std::unique_ptr<BlockFeed> probe;
  const bool deep = rgb16_file(f.fmt(), f.records, [&]() -> std::optional<RowsView> {
    probe = f.raw_blocks((long long)kRgbProbeRecords);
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
  f.remember(deep);
  return deep;
}

ChunkReader::ChunkReader(HeldFile file, long long size, long long step, bool keep_withheld)
    : file_(std::move(file)), size_(size), step_(step), keep_(keep_withheld) {}

ChunkReader::~ChunkReader() { feed_.reset(); }

void ChunkReader::finish() {
  done_ = true;
  std::unique_ptr<BlockFeed> f = std::move(feed_);
  if (f) f->close();
}

bool ChunkReader::next(Chunk& out, int& fmt) {
  if (done_) return false;
  try {
    if (!feed_) {
      if (file_.has_rgb()) file_.rgb16();
      feed_ = file_.raw_blocks(size_);
    }
    if (!feed_->advance()) {
      finish();
      return false;
    }
    const Layout lay = file_.layout();
    out = decode_block(feed_->rows(), step_, lay, file_.rgb16);
    if (!keep_) drop_withheld(out);
    fmt = lay.fmt;
    return true;
  } catch (...) {
    finish();
    throw;
  }
}

FileSurvey survey_file(const HeldFile& f, const double bounds[6], const ToEpsg* tf,
                       const Crs* crs, const Progress& progress, const Cancel& cancel,
                       const Settings& settings) {
  FileSurvey out;
  out.records = f.records();
  out.layout = f.layout();
  if (f.has_rgb()) f.rgb16();
  // A compressed file's blocks come from its raw blocks; a plain one is mapped here.
  std::unique_ptr<BlockFeed> feed;
  const BlockSource source =
      file_blocks(out.records, out.layout.rec, (uint64_t)settings.CHUNK, [&] {
        feed = f.raw_blocks(settings.CHUNK);
        return [&]() -> std::optional<RowsView> {
          if (!feed->advance() || feed->empty_mark()) return std::nullopt;
          return feed->rows();
        };
      });
  try {
    out.report = survey(out.layout, out.records.n, bounds, tf, crs, source, progress, cancel,
                        settings);
  } catch (...) {
    if (feed) feed->close();
    throw;
  }
  if (feed) feed->close();
  return out;
}

}  // namespace velmora::lidar
