#pragma once
// The processing report of a mosaic: one self-contained UTF-8 HTML file with a thumbnail
// of the mosaic (PNG, embedded), the seam lines over it as inline SVG, the figures in a
// table and the notes. Every text is escaped. The text is the host's report module's.
//
// The report is a dictionary: "name", "mode", "n_images", "ortho", "crs", "crop", "seam",
// "seconds", "ram_mb" (shown when present), "match" (with "rms0", "rms1", "worst" as
// [name, metres] pairs), "notes" (texts), "files" ([label, path or null] pairs, the
// second one the seam GeoJSON) and "dev" ([label, text] rows, or null).
#include <string>

#include <nlohmann/json.hpp>

namespace velmora::products {

using Report = nlohmann::ordered_json;

std::string render_report(const Report& report);

// Writes the report's HTML at `path` through a temporary file beside it. OSError when it
// cannot be written.
void write_report(const std::string& path, const Report& report);

}  // namespace velmora::products
