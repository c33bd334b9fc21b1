#pragma once
// Whole-file reads and replacing writes for the small text files the system reads and
// writes (tables, reports). A write goes to a temporary name beside the target and is
// renamed over it, so a reader never sees half a file.
#include <string>
#include <string_view>

namespace velmora {

// The file's bytes. OSError (errno) when it cannot be opened or read, a folder included.
std::string read_file_bytes(const std::string& path);

// Replaces `path` with `bytes`. OSError, naming `path`, when the folder is missing or the
// file cannot be written; the target is then left as it was.
void write_file_replace(const std::string& path, std::string_view bytes);

}  // namespace velmora
