#include "photo/brasken/jpeg_check.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmora::brasken {
namespace {

using Bytes = std::vector<unsigned char>;

Bytes seg(unsigned char marker, size_t body) {
  Bytes b = {0xFF, marker, (unsigned char)((body + 2) >> 8), (unsigned char)((body + 2) & 0xFF)};
  b.resize(b.size() + body, 0x11);
  return b;
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

bool cut(const Bytes& b) { return jpeg_truncated_bytes(b.data(), b.size()); }

TEST(JpegCheck, AFileCutShortIsTold) {
  const Bytes soi = {0xFF, 0xD8}, eoi = {0xFF, 0xD9};
  // Entropy-coded data with a stuffed 0xFF, a restart marker and fill bytes.
  const Bytes scan = {0x12, 0xFF, 0x00, 0x34, 0xFF, 0xD3, 0x56, 0xFF, 0xFF};
  const Bytes good =
      cat({soi, seg(0xE1, 40), seg(0xDB, 67), seg(0xC0, 11), seg(0xDA, 8), scan, eoi});
  EXPECT_FALSE(cut(good));
  // Two scans (progressive), and a second image appended after the first EOI (MPF).
  EXPECT_FALSE(cut(cat({soi, seg(0xDA, 8), scan, seg(0xC4, 20), seg(0xDA, 8), scan, eoi})));
  EXPECT_FALSE(cut(cat({good, soi, seg(0xDA, 8), Bytes{0x01, 0x02}})));
  for (size_t n : {good.size() - 1, good.size() - 2, (size_t)30, (size_t)3, (size_t)2})
    EXPECT_TRUE(cut(Bytes(good.begin(), good.begin() + (long)n))) << n;
  // Not a JPEG, or a marker stream that cannot be followed: not ours to judge.
  EXPECT_FALSE(cut(Bytes{0x89, 'P', 'N', 'G'}));
  EXPECT_FALSE(cut(Bytes{}));
  EXPECT_FALSE(cut(cat({soi, Bytes{0x00, 0x01, 0x02}})));
}

}  // namespace
}  // namespace velmora::brasken
