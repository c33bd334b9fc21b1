#include "photo/brasken/jpeg_check.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

#include "base/errors.hpp"

namespace velmora::brasken {

bool jpeg_truncated_bytes(const unsigned char* d, size_t n) {
  if (n < 2 || d[0] != 0xFF || d[1] != 0xD8) return false;
  size_t p = 2;
  for (;;) {
    if (p >= n) return true;
    if (d[p] != 0xFF) return false;     // lost in the marker stream: not ours to judge
    while (p < n && d[p] == 0xFF) ++p;  // fill bytes before a marker
    if (p >= n) return true;
    const unsigned char mk = d[p++];
    if (mk == 0xD9) return false;                            // EOI: complete
    if ((mk >= 0xD0 && mk <= 0xD7) || mk == 0x01) continue;  // no length field
    if (mk == 0x00) return false;
    if (p + 2 > n) return true;
    const size_t len = ((size_t)d[p] << 8) | d[p + 1];
    if (len < 2) return false;
    if (p + len > n) return true;
    p += len;
    if (mk != 0xDA) continue;
    // Entropy-coded data of a scan: up to the next marker other than a stuffed zero
    // or a restart marker.
    for (;;) {
      const void* ff = std::memchr(d + p, 0xFF, n - p);
      if (!ff) return true;
      p = (size_t)((const unsigned char*)ff - d);
      size_t q = p + 1;
      while (q < n && d[q] == 0xFF) ++q;
      if (q >= n) return true;
      if (d[q] == 0x00 || (d[q] >= 0xD0 && d[q] <= 0xD7)) {
        p = q + 1;
        continue;
      }
      p = q - 1;  // the marker's last 0xFF
      break;
    }
  }
}

bool jpeg_truncated(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) throw OSError(errno, path);
  std::vector<unsigned char> buf((std::istreambuf_iterator<char>(f)),
                                 std::istreambuf_iterator<char>());
  if (f.bad()) throw OSError(EIO, path);
  return jpeg_truncated_bytes(buf.data(), buf.size());
}

}  // namespace velmora::brasken
