#pragma once
// Photographs in formats the readers do not take (HEIC/HEIF/AVIF through libheif, DNG and
// camera raw through LibRaw) converted to JPEG beside the run, EXIF kept so that the
// focal-length tags survive; formats OpenCV reads pass through unchanged.
#include <set>
#include <string>
#include <vector>

#include "base/callbacks.hpp"

namespace velmora::vobrin {

// Every suffix taken, lower case with the leading dot.
const std::set<std::string>& image_exts();
// The suffixes that pass through as they are.
const std::set<std::string>& passthrough_exts();

// The lower-cased suffix of a file name ("" when it has none).
std::string lower_suffix(const std::string& path);

// One output per input, in order: a pass-through file is returned as it is, any other is
// converted to "<out_folder>/<stem>.jpg" (JPEG quality 95; a name taken by an earlier
// file of the call gets the source suffix appended to its stem), written under a temporary
// name and renamed, and reused when it is newer than its source. `out_folder` is created
// when a conversion is needed. `cancel` is asked before every file (RuntimeError
// "Đã hủy." when it answers yes). A file that cannot be decoded raises RuntimeError
// naming it; nothing is left of its output.
std::vector<std::string> convert_all(const std::vector<std::string>& files,
                                     const std::string& out_folder, const Progress& progress,
                                     const Cancel& cancel);

// One file converted to `out` (no reuse test).
void convert_one(const std::string& src, const std::string& out);

}  // namespace velmora::vobrin
