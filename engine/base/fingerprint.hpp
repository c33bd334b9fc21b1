#pragma once
// Fingerprints of plain values and files, made by the engine itself: the same texts the
// host's checkpoint module gives, so records stored by either side are recognised by the
// other. A fingerprint is the SHA-256 (hex) of a canonical JSON form that keeps kinds
// apart (1, 1.0, true and "1" all differ).
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/host.hpp"

namespace velmora {

// SHA-256 of bytes.
std::array<std::uint8_t, 32> sha256(std::string_view bytes);
std::string sha256_hex(std::string_view bytes);

// The fingerprint text of values. Texts are file-system or UTF-8 bytes; a byte that is
// not part of valid UTF-8 stands for the lone surrogate U+DC80..U+DCFF, as the host's
// file-system decoding makes it.
std::string fingerprint(const std::vector<FpValue>& values);

// The absolute form of a path as the host's os.path.abspath gives it: joined to the
// working folder when relative, then normalised without touching the file system.
std::string absolute_path(const std::string& path);
std::string normalise_path(const std::string& path);

// The value standing for one file in a fingerprint: (absolute path, size, modification
// time in nanoseconds). OSError when the file cannot be examined.
FpValue file_fingerprint(const std::string& path);

}  // namespace velmora
