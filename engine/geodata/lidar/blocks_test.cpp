/*
 * Checks the block sequences on small plain files whose bytes reveal which record a block starts
 * at, and on hand-made blocks and decoder factories that stand in for a compressed file. No real
 * LAZ data is decoded: the compressed paths are tested only for when the factory runs and for
 * which block shapes are refused.
 */
#include "geodata/lidar/blocks.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/errors.hpp"
#include "geodata/lidar/errors.hpp"

namespace velmora::lidar {
namespace {

namespace fs = std::filesystem;

// A plain file of `lead` zero bytes and then n records of `rec` bytes, record i filled
// with the byte i + 1.
struct PlainFile {
  std::string path;
  FileRecords records;  // the file's records as a reader describes them
  PlainFile(size_t lead, size_t n, size_t rec) {
    // The name depends on the process id alone, so two of these files alive at once in one process
    // would overwrite each other.
    path = (fs::temp_directory_path() / ("lidar_blocks_" + std::to_string(::getpid()))).string();
    std::ofstream o(path, std::ios::binary);
    o << std::string(lead, '\0');
    for (size_t i = 0; i < n; ++i) o << std::string(rec, (char)(i + 1));
    records.path = path;
    records.offset = lead;
    records.n = n;
    records.rec = (long long)rec;
  }
  ~PlainFile() { std::remove(path.c_str()); }
};

TEST(LidarRecordBlocks, PlainFileInBlocksOfAtMostTheSize) {
  PlainFile f(7, 5, 20);
  FileRecords r = f.records;
  RecordBlocks blocks(r, nullptr);
  std::vector<uint64_t> rows;
  RawBlock b;
  while (blocks.next(2, b)) {
    ASSERT_TRUE(b.map);
    // With k blocks already taken, the next one starts at record 2k, whose bytes are 2k + 1: the
    // three blocks begin with 1, 3 and 5. The 7 leading bytes are zero, so a wrong offset would
    // show as well.
    EXPECT_EQ(b.map->data()[0], (uint8_t)(2 * rows.size() + 1));
    EXPECT_EQ(b.map->data()[b.rows * 20 - 1], (uint8_t)(2 * rows.size() + b.rows));
    rows.push_back(b.rows);
  }
  EXPECT_EQ(rows, (std::vector<uint64_t>{2, 2, 1}));
  EXPECT_FALSE(blocks.next(2, b));

  RecordBlocks none(r, nullptr);
  EXPECT_FALSE(none.next(0, b));  // no block of size 0

  r.rec = 0;
  RecordBlocks zero(r, nullptr);
  EXPECT_THROW(zero.next(2, b), LasError);

  r.rec = 20;
  r.n = 6;  // one record more than the file holds
  RecordBlocks past(r, nullptr);
  // Six records of 20 bytes after a lead of 7 need 127 bytes, while the file holds 107.
  EXPECT_THROW(past.next(2, b), LasError);
}

TEST(LidarRecordBlocks, MakesADecoderForACompressedFileOnly) {
  FileRecords r;
  // The path does not exist, so constructing the sequences without an error also shows that the
  // file is not opened yet.
  r.path = "/nonexistent/a.laz";
  r.n = 1;
  r.rec = 20;
  std::vector<std::string> made;
  auto make = [&](const std::string& p) -> std::unique_ptr<LazDecoder> {
    made.push_back(p);
    // A null decoder is enough here because the constructor stores it without using it; asking for
    // a block would dereference it.
    return nullptr;
  };
  RecordBlocks plain(r, make);
  EXPECT_TRUE(made.empty());
  r.compressed = true;
  RecordBlocks laz(r, make);
  EXPECT_EQ(made, (std::vector<std::string>{"/nonexistent/a.laz"}));
  EXPECT_THROW(RecordBlocks(r, nullptr), ValueError);
}

TEST(LidarRecordBlocks, HandedBlocksMustBePackedRecords) {
  std::vector<uint8_t> bytes(40, 1);
  std::vector<RowsView> given = {{bytes.data(), 2, 20, 20}, {bytes.data(), 0, 3, 3}};
  size_t at = 0;
  BlockSource src = checked_blocks(
      [&]() -> std::optional<RowsView> {
        // Each view is handed out once, then the empty optional ends the sequence.
        if (at < given.size()) return given[at++];
        return std::nullopt;
      },
      20);
  RawRows out;
  ASSERT_TRUE(src(out));
  EXPECT_EQ(out.m, 2u);
  EXPECT_EQ(out.rows, bytes.data());
  EXPECT_TRUE(src(out));  // an empty block of any width
  EXPECT_EQ(out.m, 0u);
  EXPECT_FALSE(src(out));

  // The first view has rows one byte short of a record; the second has the right width but rows 40
  // bytes apart, so they are not packed.
  for (RowsView bad : {RowsView{bytes.data(), 1, 19, 19}, RowsView{bytes.data(), 1, 20, 40}}) {
    BlockSource one = checked_blocks([bad] { return std::optional<RowsView>(bad); }, 20);
    EXPECT_THROW(one(out), ValueError);
  }
}

TEST(LidarRecordBlocks, FileBlocksMapPlainFilesAndOpenTheReaderOfCompressedOnes) {
  PlainFile f(7, 5, 20);
  FileRecords r = f.records;
  int opened = 0;
  auto open = [&]() -> std::function<std::optional<RowsView>()> {
    ++opened;
    return [] { return std::optional<RowsView>(); };
  };
  BlockSource plain = file_blocks(r, 20, 3, open);
  RawRows out;
  std::vector<uint64_t> rows;
  while (plain(out)) {
    // Blocks of at most 3 records start at records 0 and 3, whose bytes are 1 and 4.
    EXPECT_EQ(out.rows[0], (uint8_t)(3 * rows.size() + 1));
    rows.push_back(out.m);
  }
  EXPECT_EQ(rows, (std::vector<uint64_t>{3, 2}));
  EXPECT_EQ(opened, 0);

  // A compressed file: the reader is made before any block is asked for, and its blocks
  // are checked as whole records.
  r.compressed = true;
  std::vector<uint8_t> bytes(40, 1);
  BlockSource laz = file_blocks(r, 20, 3, [&]() -> std::function<std::optional<RowsView>()> {
    ++opened;
    // Rows of 19 bytes against a record length of 20 make the first pull throw, which proves that
    // the opened reader is wrapped in the check.
    return [&] { return std::optional<RowsView>(RowsView{bytes.data(), 2, 19, 19}); };
  });
  EXPECT_EQ(opened, 1);
  EXPECT_THROW(laz(out), ValueError);
}

TEST(LidarRecordBlocks, ChunkKeysFollowTheFormat) {
  using K = std::vector<std::string>;
  auto keys = [](int fmt, bool rgb) {
    K k;
    for (const char* s : chunk_keys(fmt, rgb)) k.push_back(s);
    return k;
  };
  // Formats 1 and 7 lie on either side of the switch at 6, where the class and overlap keys change
  // places; rgb comes last when present.
  EXPECT_EQ(keys(1, false), (K{"xyz", "intensity", "ret", "nret", "withheld", "cls", "overlap"}));
  EXPECT_EQ(keys(7, true),
            (K{"xyz", "intensity", "ret", "nret", "withheld", "overlap", "cls", "rgb"}));
}

}  // namespace
}  // namespace velmora::lidar
