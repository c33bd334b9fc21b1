#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "base/errors.hpp"
#include "geodata/lidar/points.hpp"
#include "geodata/lidar/settings.hpp"

namespace velmora::lidar {
namespace {

// `m` format-2 records (colour at byte 20) padded to `stride` bytes: record i has x = i,
// intensity 100 + i and colour `rgb` in every channel.
std::vector<uint8_t> records(size_t m, size_t stride, uint16_t rgb) {
  std::vector<uint8_t> b(m * stride, 0);
  for (size_t i = 0; i < m; ++i) {
    uint8_t* r = b.data() + i * stride;
    const int32_t x = (int32_t)i;
    const uint16_t in = (uint16_t)(100 + i);
    std::memcpy(r, &x, 4);
    std::memcpy(r + 12, &in, 2);
    for (int k = 0; k < 3; ++k) std::memcpy(r + 20 + 2 * k, &rgb, 2);
  }
  return b;
}

TEST(LidarBlocks, DecodesEveryStepthRowAskingTheColourDepthOnce) {
  const std::vector<uint8_t> b = records(5, 30, 0x1234);
  Layout lay;
  lay.fmt = 2;
  lay.rec = 26;
  int asked = 0;
  auto deep = [&] {
    ++asked;
    return true;
  };
  Chunk c = decode_block({b.data(), 5, 30, 30}, 2, lay, deep);
  ASSERT_EQ(c.m, 3u);
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(c.xyz[0], 0.0);
  EXPECT_EQ(c.xyz[3], 2.0);
  EXPECT_EQ(c.xyz[6], 4.0);
  EXPECT_EQ(c.intensity[2], 104);
  EXPECT_EQ(c.rgb[0], 0x12);  // 16-bit colour keeps its high byte
  c = decode_block({b.data(), 5, 30, 30}, 1, lay, [] { return false; });
  EXPECT_EQ(c.m, 5u);
  EXPECT_EQ(c.rgb[0], 255);  // taken as 8-bit: clipped

  // no colour in the format: the depth is never asked
  lay.fmt = 0;
  lay.rec = 20;
  c = decode_block({b.data(), 5, 20, 30}, 0, lay, [&] { return ++asked > 0; });
  EXPECT_EQ(c.m, 5u);
  EXPECT_EQ(asked, 1);
}

TEST(LidarBlocks, RowsShorterThanTheFormatRaise) {
  const std::vector<uint8_t> b = records(3, 26, 0);
  Layout lay;
  lay.fmt = 2;
  lay.rec = 26;
  int asked = 0;
  auto deep = [&] { return ++asked > 0; };
  try {
    decode_block({b.data(), 3, 25, 26}, 1, lay, deep);
    ADD_FAILURE() << "decoded";
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "point block rows of 25 bytes are shorter than format 2 needs (26)");
  }
  EXPECT_EQ(asked, 0);
  // an empty block has no rows to be short
  EXPECT_EQ(decode_block({b.data(), 0, 3, 3}, 1, lay, deep).m, 0u);
}

TEST(LidarBlocks, ColourDepthOfAFileThatCannotBeSampled) {
  int files = 0, blocks = 0;
  FileRecords laz;
  laz.compressed = true;
  laz.n = 3;
  auto file = [&] {
    ++files;
    return laz;
  };
  std::vector<uint8_t> b;
  size_t cols = 26;
  auto first = [&]() -> std::optional<RowsView> {
    ++blocks;
    if (b.empty()) return std::nullopt;
    return RowsView{b.data(), 3, cols, 26};
  };
  struct Case {
    uint16_t rgb;
    size_t cols;
    bool deep;
  } cases[] = {{256, 26, true}, {255, 26, false}, {65535, 25, false}};
  for (const auto& c : cases) {
    b = records(3, 26, c.rgb);
    cols = c.cols;
    EXPECT_EQ(rgb16_file(2, file, first), c.deep) << c.rgb << " " << c.cols;
  }
  b.clear();
  EXPECT_FALSE(rgb16_file(2, file, first));  // no block at all
  EXPECT_EQ(blocks, 4);
  // a plain file without points is looked at through its first block too
  laz.compressed = false;
  laz.n = 0;
  b = records(3, 26, 300);
  cols = 26;
  EXPECT_TRUE(rgb16_file(2, file, first));
  // a format without colour asks nothing
  const int seen = files;
  EXPECT_FALSE(rgb16_file(1, file, first));
  EXPECT_EQ(files, seen);
}

}  // namespace
}  // namespace velmora::lidar
