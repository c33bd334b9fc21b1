#pragma once
// The object record and a host's results as flat arrays, the form a host holds them in:
// the record's cameras and points read from (and written to) per-field arrays, a fused
// cloud and an occupancy grid checked as they come back (a carving's cells counted), and
// which photographs a conversion passed through unchanged.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "dense/sorvil/filters.hpp"
#include "dense/tolvane/hull.hpp"
#include "dense/tolvane/record.hpp"

namespace velmora::tolvane {

// One entry per photograph in `paths`; R and K nine values each, C three, f one, wh two;
// X three per point; k the shared distortion (none: no k); reg none: every photograph.
struct RecordArrays {
  std::vector<std::string> paths;
  std::vector<double> R, K, C, f, wh;
  std::optional<std::vector<double>> k;
  std::optional<std::vector<double>> X;
  std::optional<std::vector<std::int32_t>> nobs;
  std::optional<std::vector<float>> ang;
  std::optional<std::vector<int>> reg;
};

// The record of the arrays: the size stored rounded to whole pixels, nobs and ang kept
// only when both are given. ValueError when the camera arrays differ in length from the
// paths, or X is not of three columns.
ObjectRecord record_from_arrays(RecordArrays&& a);
// The arrays of a record (a photograph without a stored size: 0 by 0); nobs and ang as
// the record has them, reg left out.
RecordArrays record_arrays(const ObjectRecord& r);

// A fused cloud a host returned, each point counted once; ValueError unless there is one
// colour per point.
sorvil::FusedCloud host_cloud(std::vector<double>&& xyz, std::vector<std::uint8_t>&& rgb);
// An occupancy grid of shape (a0, a1, nc) (its cells nonzero where occupied); ValueError
// unless the floor is square (a0 == a1).
Occupancy occupancy(long long a0, long long a1, long long nc, std::vector<std::uint8_t>&& cells);
// A host's carving: its grid and frame, the kept cells (those of value 1) counted.
CarveResult carve_result(Occupancy&& occ, const HullFrame& frame);

// Per converted photograph, whether it is the photograph given at the same place.
std::vector<bool> passed_through(const std::vector<std::string>& given,
                                 const std::vector<std::string>& done);

}  // namespace velmora::tolvane
