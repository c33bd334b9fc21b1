/*
 * Hands out the records of one point file block by block, mapped for a plain file and decoded for
 * a compressed one. A decoder is made at construction, while the reader over the file waits for
 * the first call to next, so reader errors surface there. The survey sources further down make the
 * same split, and test each non-empty block a caller hands over for packed rows.
 */
#include "geodata/lidar/blocks.hpp"

#include <utility>

#include "base/errors.hpp"
#include "geodata/lidar/errors.hpp"

namespace velmora::lidar {

RecordBlocks::RecordBlocks(FileRecords file, const MakeDecoder& make_decoder)
    : file_(std::move(file)) {
  if (file_.compressed) {
    if (!make_decoder) throw ValueError("a compressed file needs a LAZ decoder");
    decoder_ = make_decoder(file_.path);
  }
}

bool RecordBlocks::next(long long size, RawBlock& out) {
  out = {};
  if (file_.compressed) {
    if (!laz_) laz_ = std::make_unique<LazReader>(file_.path, rec(), file_.n, *decoder_);
    return laz_->next(size, out.bytes, out.rows);
  }
  if (!las_) {
    if (rec() == 0) throw LasError("Do dai ban ghi 0.");
    las_ = std::make_unique<PointReader>(file_.path, file_.offset, file_.n, rec());
  }
  MappedBlock blk;
  // A negative size becomes 0 here, since a direct cast to uint64_t would turn it into a huge
  // request.
  if (!las_->next(size > 0 ? (uint64_t)size : 0, blk)) return false;
  out.map = std::move(blk.map);
  out.rows = blk.rows;
  return true;
}

BlockSource checked_blocks(std::function<std::optional<RowsView>()> next, size_t rec) {
  return [next = std::move(next), rec](RawRows& out) -> bool {
    const std::optional<RowsView> v = next();
    if (!v) return false;
    // A block of no rows passes whatever its width and does not end the sequence; only an empty
    // optional does.
    if (v->rows > 0 && (v->cols != rec || v->stride != rec))
      throw ValueError("LAZ block rows do not match the record length");
    out.rows = v->data;
    out.m = v->rows;
    return true;
  };
}

BlockSource file_blocks(const FileRecords& f, size_t rec, uint64_t chunk,
                        const std::function<std::function<std::optional<RowsView>()>()>&
                            open_compressed) {
  if (!f.compressed) return plain_blocks(f.path, f.offset, f.n, rec, chunk);
  return checked_blocks(open_compressed(), rec);
}

std::vector<const char*> chunk_keys(int fmt, bool rgb) {
  std::vector<const char*> k = {"xyz", "intensity", "ret", "nret", "withheld"};
  if (fmt >= 6)
    k.insert(k.end(), {"overlap", "cls"});
  else
    k.insert(k.end(), {"cls", "overlap"});
  if (rgb) k.push_back("rgb");
  return k;
}

}  // namespace velmora::lidar
