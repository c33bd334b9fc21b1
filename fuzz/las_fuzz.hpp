#pragma once
// One input through the LAS reader: header, records and extended records, the key
// directory, then either the point blocks and their decoding (plain files) or the LAZ
// checks, with a chunk table taken from the bytes after the table's header (so that
// any table the decoder could report is tried against the file).
#include <vector>

#include "memfile.hpp"
#include "base/errors.hpp"
#include "geodata/lidar/header.hpp"
#include "geodata/lidar/laz.hpp"
#include "geodata/lidar/points.hpp"
#include "geodata/lidar/settings.hpp"

namespace velmora::fuzz {

inline int las_one(const uint8_t* data, size_t size) {
  using namespace velmora::lidar;
  MemFile m(data, size);
  if (!m.ok()) return 0;
  try {
    Header h = read_header(m.path());
    for (const Vlr& v : h.vlrs)
      if (v.user == "LASF_Projection" && v.id == 34735) {
        try {
          (void)geokeys(v.payload);
        } catch (const velmora::ValueError&) {}
      }
    File f(m.path());
    if (h.compressed) {
      LazInfo z = check_laz(f, h);
      std::vector<std::pair<uint64_t, uint64_t>> table;
      for (uint64_t at = z.table_offset + 8;
           z.table_offset && table.size() < z.chunks && at + 16 <= size; at += 16)
        table.emplace_back(le<uint64_t>(data + at), le<uint64_t>(data + at + 8));
      check_laz_chunks(f, h, z, table);
      return 0;
    }
    Layout lay;
    lay.fmt = h.fmt;
    lay.rec = h.rec;
    for (int a = 0; a < 3; ++a) lay.scale[a] = h.scale[a], lay.off[a] = h.off_xyz[a];
    PointReader r(m.path(), h.offset, h.n, h.rec);
    MappedBlock b;
    bool rgb16 = rgb_offset(h.fmt) >= 0 && rgb16_plain(m.path(), h.offset, h.n, h.rec, h.fmt);
    while (r.next(64, b)) {
      Chunk c = decode(b.map->data(), (size_t)b.rows, h.rec, lay, rgb16);
      drop_withheld(c);
    }
  } catch (const velmora::Error&) {}
  return 0;
}

}  // namespace velmora::fuzz
