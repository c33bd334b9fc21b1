#pragma once
// Finished rasters converted into a survey's output coordinate system, and the wording of
// a coordinate system for reports.
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace velmora::pelsor {

// Progress of a conversion: a completion percentage (0..100) and a text (may be empty).
using PctProgress = std::function<void(double, const std::string&)>;

// The PROJ definition of an output label: "wgs84" (EPSG:4326), or a label of
// target_definition. Nothing for any other label.
std::optional<std::string> output_definition(const std::string& spec, double lon0, double lat0);

// Warps every given file (none entries are skipped) into the system of `spec` and leaves
// each under its own name: bilinear with the alpha band kept for byte rasters of three
// or four bands, nearest for one band. Each file is written under a temporary name and
// renamed over the original only when complete, so a failure leaves the original in
// place and no partial file. Returns the target's label. ValueError for an unknown label.
std::string finalize_outputs(const std::vector<std::optional<std::string>>& paths,
                             const std::string& spec, double lon0, double lat0,
                             const PctProgress& progress);

// A coordinate system in words: its name followed by " (EPSG:<code>)" when it has one;
// "không rõ" for an empty or unreadable definition.
std::string describe(const std::string& wkt);

}  // namespace velmora::pelsor
