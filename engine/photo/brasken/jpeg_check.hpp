#pragma once
// Whether a JPEG file stops before its image data is complete (a copy cut short, a card
// pulled while writing). The decoder only warns about such a file and fills the missing
// rows with grey, so the photograph would be used half blank.
#include <string>

namespace velmora::brasken {

// True when the file is a JPEG (starts with SOI) whose marker segments or entropy-coded
// scans run past the end of the file before the first EOI marker. False for a complete
// JPEG, for anything that is not a JPEG, and for a marker stream that cannot be followed
// (the decoder judges those). Throws OSError when the file cannot be read.
bool jpeg_truncated(const std::string& path);

// The same test over the file's bytes.
bool jpeg_truncated_bytes(const unsigned char* data, size_t size);

}  // namespace velmora::brasken
