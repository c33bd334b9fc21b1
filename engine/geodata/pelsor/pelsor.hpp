#pragma once
// Coordinate systems of Vietnamese surveys by label: the VN-2000 datum in UTM and in its
// 3-degree transverse Mercator zones.
#include <optional>
#include <string>

namespace velmora::pelsor {

// The PROJ definition of a label ("vn2000-utm", whose zone follows from lon0/lat0, or
// "vn2000-tm3:<central meridian>"); nothing for any other label.
std::optional<std::string> target_definition(const std::string& spec, double lon0, double lat0);
// The same system as WKT text (PROJ's WKT2:2019).
std::optional<std::string> target_crs_wkt(const std::string& spec, double lon0, double lat0);

}  // namespace velmora::pelsor
