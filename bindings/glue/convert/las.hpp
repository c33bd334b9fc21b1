#pragma once
// LAS files between the host and the engine: the attributes of a LasFile as the host
// holds them when read (a host may assign any of them), raw record blocks as uint8 arrays,
// decoded chunks and the survey as dictionaries of arrays and values, variable-length
// records as (user, id, payload) tuples.
#include <nanobind/nanobind.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "geodata/lidar/blocks.hpp"
#include "geodata/lidar/crs.hpp"
#include "geodata/lidar/header.hpp"
#include "geodata/lidar/points.hpp"
#include "geodata/lidar/reader.hpp"
#include "geodata/lidar/survey.hpp"

namespace velmora::glue {
namespace nb = nanobind;

// int(x) as the interpreter converts it.
long long py_int(nb::handle x);

// What a LasFile's attributes say of its records: n, compressed, path, offset and rec.
lidar::FileRecords las_records(nb::handle lf);
// Those, and fmt, scale, off_xyz, has_rgb and the colour depth it remembers (_rgb16).
lidar::FileAttrs las_attrs(nb::handle lf);
// crs, zunit and crs_source.
struct LasCrs {
  std::optional<lidar::Crs> crs;
  std::optional<double> zunit;
  std::string source;
  const lidar::Crs* get() const { return crs ? &*crs : nullptr; }
};
LasCrs las_crs(nb::handle lf);
// The attributes a LasFile is opened with: `path` as given, the header's fields, the
// file's CRS choice, its records, whether it has colour and the colour depth not yet
// decided.
void set_las_attrs(nb::handle lf, const std::string& path, const lidar::Header& h,
                   const lidar::CrsChoice& crs);

// (crs, zunit, source): a pyproj CRS or None, a float or None, the text.
nb::tuple crs_choice_py(const lidar::CrsChoice& c);
// Records (user, id, payload) of a host; an id outside 0..65535 names no record of a file
// and is left out.
std::vector<lidar::Vlr> vlrs_from_py(nb::handle vlrs);

// A raw block a caller hands in: a 2-D uint8 array (converted once at most) whose rows hold
// the records; `keep` owns the memory `rows` points into.
struct [[gnu::visibility("hidden")]] HeldRows {
  nb::object keep;
  lidar::RowsView rows;
};
HeldRows las_rows(nb::handle block);
// A block as a (rows, rec) uint8 array: a read-only view of a mapped block, an array
// owning a decoded one.
nb::object raw_block_py(lidar::RawBlock&& b, size_t rec);
// The chunk's arrays by key, in the format's order.
nb::dict chunk_py(lidar::Chunk&& c, int fmt);

// The items of a host iterator: next(it), nothing once it stops; close() when it has one.
std::optional<nb::object> next_item(nb::handle it);
void close_iter(nb::handle it);

// The survey's dictionary of the file `lf` opened for it.
nb::dict survey_py(nb::handle lf, const lidar::SurveyReport& r, const lidar::Layout& lay,
                   uint64_t n, bool compressed, nb::handle epsg);
// What describe prints, from a survey's dictionary (or the host's own).
lidar::Summary summary_from_py(nb::handle s);

}  // namespace velmora::glue
