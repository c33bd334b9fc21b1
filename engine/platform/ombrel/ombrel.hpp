#pragma once
// The dense cloud's LAS writer: LAS 1.4, point format 7 (coordinates, RGB, GPS time), the
// coordinate system as an OGC WKT record, millimetre scale with the offsets at the minimum.
// Written under a temporary name and moved over the target once complete.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace velmora::ombrel {

// Points n x 3 (world coordinates, metres), colours n x 3 (uint8 red, green, blue). A
// non-finite coordinate or a spread that a 32-bit millimetre count cannot hold is a
// ValueError before anything is written; OSError when the file cannot be written (then no
// file is left under `path`). Returns the size of the file in bytes.
long long write_las_points(const std::vector<double>& xyz, const std::vector<std::uint8_t>& rgb,
                           long long epsg, const std::string& path);
// The same over n points the caller holds (xyz: 3n doubles, rgb: 3n bytes), read in place.
long long write_las_points(const double* xyz, const std::uint8_t* rgb, size_t n, long long epsg,
                           const std::string& path);

}  // namespace velmora::ombrel
