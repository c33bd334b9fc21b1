/*
 * Checks a compressed file's own description of its layout, then feeds its records to the decoder
 * block by block. LazReader does nothing until the first block is asked for; then check_laz
 * compares the LASzip record and chunk table place with the header and file size, and
 * check_laz_chunks tests the table that the decoder has read. Decoding starts only after both have
 * passed. The decoder is borrowed by reference and must outlive the reader, and it keeps its own
 * place in the stream, so blocks come strictly in order.
 */
#include "geodata/lidar/laz.hpp"

#include <algorithm>
#include <utility>

#include "geodata/lidar/errors.hpp"

namespace velmora::lidar {

namespace {

[[noreturn]] void bad(const File& f, const std::string& what) {
  throw LasError("Tep LAZ " + file_name(f.path()) + " hong: " + what + ".");
}

// The record size of an item type (0 for any size of at least one byte), or -1 for a
// type the decoder does not read.
int item_size(uint16_t type) {
  switch (type) {
    case 0:
    case 14:
      return 0;  // extra bytes
    case 6:
      return 20;  // point 1.0-1.3
    case 7:
      return 8;  // GPS time
    case 8:
    case 11:
      return 6;  // RGB
    case 9:
    case 13:
      return 29;  // wave packet
    case 10:
      return 30;  // point 1.4
    case 12:
      return 8;  // RGB + NIR
    default:
      return -1;
  }
}

// Layers a layered chunk stores for an item, each with a 32-bit byte count.
uint64_t layers(const LazItem& it) {
  switch (it.type) {
    case 10:
      return 9;
    case 12:
      return 2;
    case 14:
      return it.size;
    default:
      return 1;
  }
}

}  // namespace

LazInfo check_laz(const File& f, const Header& h) {
  const Vlr* rec = nullptr;
  // If several records match, the last one is used. Extended records do not count, since
  // read_header may have left their payloads unread.
  for (const Vlr& v : h.vlrs)
    if (!v.extended && v.user == "laszip encoded" && v.id == 22204) rec = &v;
  if (!rec) bad(f, "header dat bit nen nhung khong co VLR LasZip (laszip encoded 22204)");
  const std::string& p = rec->payload;
  if (p.size() < 34) bad(f, "VLR LasZip ngan " + std::to_string(p.size()) + " byte");
  const auto* b = reinterpret_cast<const uint8_t*>(p.data());
  LazInfo z;
  z.record = p;
  z.compressor = le<uint16_t>(b);
  const uint16_t coder = le<uint16_t>(b + 2);
  z.chunk_size = le<uint32_t>(b + 12);
  const uint16_t nitems = le<uint16_t>(b + 32);
  if (z.compressor < 1 || z.compressor > 3)
    bad(f, "kieu nen LasZip " + std::to_string(z.compressor) + " khong ho tro");
  if (coder != 0) bad(f, "bo ma LasZip " + std::to_string(coder) + " khong ho tro");
  if (nitems < 1) bad(f, "VLR LasZip khong co muc (item) nao");
  // The payload is 34 fixed bytes followed by 6 per item, so one item needs 40 bytes and three
  // need 52. This must hold before the loop reads any item.
  if (p.size() < 34 + 6 * (size_t)nitems)
    bad(f, "VLR LasZip ghi " + std::to_string(nitems) + " muc nhung chi dai " +
               std::to_string(p.size()) + " byte");
  uint64_t total = 0;
  for (uint16_t k = 0; k < nitems; ++k) {
    LazItem it{le<uint16_t>(b + 34 + 6 * k), le<uint16_t>(b + 36 + 6 * k),
               le<uint16_t>(b + 38 + 6 * k)};
    const int want = item_size(it.type);
    if (want < 0 || it.size == 0 || (want > 0 && it.size != want))
      bad(f, "muc LasZip kieu " + std::to_string(it.type) + " dai " + std::to_string(it.size) +
                 " byte");
    // Item types from 10 up belong to the layered compressor and lower ones to the point-wise
    // ones; a mix is refused in either direction.
    if ((z.compressor == 3) != (it.type >= 10))
      bad(f, "muc LasZip kieu " + std::to_string(it.type) + " khong hop kieu nen " +
                 std::to_string(z.compressor));
    total += it.size;
    z.items.push_back(it);
  }
  // The items must add up to exactly one record, because the decoder's output is laid out by
  // h.rec. A 20-byte point with 8 bytes of GPS time needs a record length of 28.
  if (total != h.rec)
    bad(f, "cac muc LasZip cong lai " + std::to_string(total) + " byte, header ghi ban ghi " +
               std::to_string(h.rec));
  if (z.compressor >= 2 && z.chunk_size == 0) bad(f, "kich thuoc khoi (chunk) LasZip bang 0");
  // An empty file or compressor 1 returns with table_offset still 0, which tells the later steps
  // that there is no chunk table to check.
  if (h.n == 0 || z.compressor == 1) return z;

  // The chunk table: its offset stands first in the point region (or, written by a
  // streaming writer as -1, in the file's last 8 bytes).
  const uint64_t size = f.size();
  // The 8 bytes at h.offset hold the table's position, so the first chunk begins right after them.
  // Having start within the file also guarantees that the read below is complete.
  const uint64_t start = (uint64_t)h.offset + 8;
  if (start > size)
    bad(f, "vung diem bat dau o byte " + std::to_string(h.offset) + " qua cuoi tep");
  uint8_t w[8];
  f.read_at(h.offset, w, 8);
  int64_t at = le<int64_t>(w);
  if (at == -1 && size >= 8) {
    f.read_at(size - 8, w, 8);
    at = le<int64_t>(w);
  }
  // The table must begin at or after the first chunk and leave room for its own 8-byte header.
  // Testing the signed value first rejects negative positions before the casts to unsigned.
  if (at < (int64_t)start || (uint64_t)at > size || size - (uint64_t)at < 8)
    bad(f, "bang khoi (chunk table) o byte " + std::to_string(at) + " nam ngoai tep (" +
               std::to_string(size) + " byte)");
  f.read_at((uint64_t)at, w, 8);
  const uint32_t version = le<uint32_t>(w), count = le<uint32_t>(w + 4);
  if (version != 0) bad(f, "bang khoi phien ban " + std::to_string(version));
  const uint64_t region = (uint64_t)at - start;
  // Each chunk takes at least one byte, so a count above the region's size cannot be true.
  if (count == 0 || count > region)
    bad(f, "bang khoi ghi " + std::to_string(count) + " khoi cho " + std::to_string(region) +
               " byte diem");
  // Fixed chunks must have room for every point: 2 chunks of 4 hold 8, too few for 9. The product
  // is taken in 64 bits so that it cannot wrap.
  if (!z.variable() && (uint64_t)count * z.chunk_size < h.n)
    bad(f, std::to_string(count) + " khoi " + std::to_string(z.chunk_size) + " diem khong du cho " +
               std::to_string(h.n) + " diem header ghi");
  z.table_offset = (uint64_t)at;
  z.chunks = count;
  return z;
}

void check_laz_chunks(const File& f, const Header& h, const LazInfo& z,
                      const std::vector<std::pair<uint64_t, uint64_t>>& table) {
  if (z.table_offset == 0) return;
  if (table.size() != z.chunks)
    bad(f,
        "bang khoi co " + std::to_string(table.size()) + " muc, ghi " + std::to_string(z.chunks));
  const uint64_t start = (uint64_t)h.offset + 8, region = z.table_offset - start;
  uint64_t bytes = 0, points = 0;
  for (const auto& [pts, len] : table) {
    // bytes never exceeds region, so the subtraction cannot wrap, whereas adding a huge len first
    // could.
    if (len > region - bytes)
      bad(f, "cac khoi dai hon vung diem (" + std::to_string(region) + " byte)");
    if (z.variable() && pts > h.n) bad(f, "mot khoi ghi " + std::to_string(pts) + " diem");
    bytes += len;
    points += z.variable() ? pts : 0;
  }
  if (z.variable() && points < h.n)
    bad(f,
        "cac khoi chi co " + std::to_string(points) + " diem, header ghi " + std::to_string(h.n));
  if (z.compressor != 3) return;
  // A layered chunk: its first point stored whole, the point count, then the byte count
  // of every layer; the decoder allocates each layer at its stated size.
  uint64_t nlayers = 0;
  for (const LazItem& it : z.items) nlayers += layers(it);
  // A record of one 30-byte point item has 9 layers, so its chunk head is 30 + 4 + 36 = 70 bytes.
  // As the items add up to h.rec, there are never more layers than record bytes, which keeps the
  // buffer small.
  const uint64_t head = (uint64_t)h.rec + 4 + 4 * nlayers;
  std::vector<uint8_t> buf((size_t)head);
  uint64_t at = start, left = h.n;
  for (size_t c = 0; c < table.size() && left > 0; ++c) {
    const uint64_t len = table[c].second;
    if (len < head) bad(f, "khoi " + std::to_string(c) + " ngan hon phan dau cua no");
    f.read_at(at, buf.data(), buf.size());
    const uint32_t n = le<uint32_t>(buf.data() + h.rec);
    const uint64_t cap = z.variable() ? table[c].first : z.chunk_size;
    if (n == 0 || n > cap)
      bad(f, "khoi " + std::to_string(c) + " ghi " + std::to_string(n) + " diem");
    uint64_t sum = 0;
    for (uint64_t k = 0; k < nlayers; ++k) sum += le<uint32_t>(buf.data() + h.rec + 4 + 4 * k);
    if (sum > len - head)
      bad(f, "cac lop cua khoi " + std::to_string(c) + " dai " + std::to_string(sum) +
                 " byte, khoi chi con " + std::to_string(len - head));
    at += len;
    // The last chunk may state more points than remain, so the subtraction stops at zero, which
    // also ends the loop.
    left -= std::min<uint64_t>(left, n);
  }
}

LazReader::LazReader(std::string path, size_t rec, uint64_t n, LazDecoder& decoder)
    : path_(std::move(path)), rec_(rec), n_(n), dec_(decoder) {}

void LazReader::open() {
  // The order matters: a missing decoder is reported before the file is touched, and the decoder
  // gets the path only once header, LASzip record and record length agree. open_ is set last, so a
  // failed attempt is repeated in full by the next call.
  dec_.require();
  const Header h = read_header(path_);
  File f(path_);
  const LazInfo z = check_laz(f, h);
  if (h.rec != rec_)
    throw LasError("LAZ: ban ghi giai nen " + std::to_string(h.rec) + " byte, header ghi " +
                   std::to_string(rec_) + ".");
  dec_.open(path_, z.record);
  if (z.table_offset) check_laz_chunks(f, h, z, dec_.chunk_table(h.offset));
  dec_.start(h.offset, parallel_decoding(z, h.rec));
  open_ = true;
}

bool LazReader::next(long long size, std::vector<uint8_t>& out, uint64_t& rows) {
  rows = 0;
  // Tested before the cast below, which would turn a negative size into a huge block.
  if (size <= 0) return false;  // no block of a positive size: nothing to read
  if (!open_) open();
  if (pos_ >= n_) return false;
  // The last block is cut to what is left: 5 records in blocks of 2 come as 2, 2 and 1.
  const uint64_t k = std::min<uint64_t>((uint64_t)size, n_ - pos_);
  out.resize(k * rec_);
  dec_.decompress(out.data(), out.size());
  pos_ += k;
  rows = k;
  return true;
}

}  // namespace velmora::lidar

