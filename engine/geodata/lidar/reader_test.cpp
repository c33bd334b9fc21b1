#include "geodata/lidar/reader.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/errors.hpp"
#include "geodata/lidar/errors.hpp"

namespace velmora::lidar {
namespace {

using Journal = std::vector<std::string>;

// A format-2 record (26 bytes): x, colour `rgb` in every channel, withheld flag.
std::vector<uint8_t> record(int32_t x, uint16_t rgb, bool withheld = false) {
  std::vector<uint8_t> r(26, 0);
  std::memcpy(r.data(), &x, 4);
  r[14] = 1 | (1 << 3);  // first of one return
  r[15] = (uint8_t)(2 | (withheld ? 128 : 0));
  for (int k = 0; k < 3; ++k) std::memcpy(r.data() + 20 + 2 * k, &rgb, 2);
  return r;
}

std::vector<uint8_t> block(const std::vector<std::vector<uint8_t>>& recs) {
  std::vector<uint8_t> b;
  for (const auto& r : recs) b.insert(b.end(), r.begin(), r.end());
  return b;
}

// Blocks held in memory; an empty one is the source's empty mark.
struct MemFeed final : BlockFeed {
  std::vector<std::vector<uint8_t>> blocks;
  Journal* j;
  size_t at = 0;
  bool taken_mark = false;
  const std::vector<uint8_t>* taken = nullptr;
  bool fail_advance = false;
  size_t fail_rows = 0;  // the rows of this block (counted from 1) raise
  bool advance() override {
    j->push_back("advance");
    if (fail_advance) throw std::runtime_error("host iterator failed");
    if (at == blocks.size()) return false;
    taken = &blocks[at++];
    taken_mark = taken->empty();
    return true;
  }
  bool empty_mark() override { return taken_mark; }
  RowsView rows() override {
    j->push_back("rows");
    if (at == fail_rows) throw LasError("block unreadable");
    return {taken->data(), taken->size() / 26, 26, 26};
  }
  void close() override { j->push_back("close"); }
};

// A compressed format-2 file whose host has its own colour depth and raw blocks; each
// host call is written into the journal.
struct FakeFile {
  Journal j;
  std::vector<std::vector<uint8_t>> blocks;
  bool has_rgb = true, deep = false, fail_advance = false;
  size_t fail_rows = 0;
  int fmt = 2;
  std::optional<bool> known;  // the depth the host keeps

  HeldFile held() {
    HeldFile f;
    f.attrs.fmt = fmt;
    f.attrs.rec = 26;
    f.attrs.records.compressed = true;
    for (const auto& b : blocks) f.attrs.records.n += b.size() / 26;
    f.attrs.records.rec = 26;
    f.attrs.has_rgb = has_rgb;
    f.attrs.rgb16 = known;
    f.rgb16 = [this] {
      j.push_back("rgb16");
      return deep;
    };
    f.remember = [this](bool d) {
      j.push_back(d ? "remember 16" : "remember 8");
      known = d;
    };
    f.raw_blocks = [this](long long size) -> std::unique_ptr<BlockFeed> {
      j.push_back("raw " + std::to_string(size));
      auto feed = std::make_unique<MemFeed>();
      feed->blocks = blocks;
      feed->j = &j;
      feed->fail_advance = fail_advance;
      feed->fail_rows = fail_rows;
      return feed;
    };
    return f;
  }
};

// A plain file of format-2 records (colour `rgb` each) after a 5-byte lead; removed at
// the end of the scope.
struct PlainFile {
  std::string path = (std::filesystem::temp_directory_path() /
                      ("lidar_reader_" + std::to_string(::getpid())))
                         .string();
  explicit PlainFile(int n, uint16_t rgb) {
    std::ofstream o(path, std::ios::binary);
    o << std::string(5, '\0');
    for (int i = 0; i < n; ++i) {
      const std::vector<uint8_t> rec = record(i, rgb);
      o.write((const char*)rec.data(), (std::streamsize)rec.size());
    }
  }
  ~PlainFile() { std::remove(path.c_str()); }
  FileRecords records(uint64_t n) const {
    FileRecords fr;
    fr.path = path;
    fr.offset = 5;
    fr.n = n;
    fr.rec = 26;
    return fr;
  }
};

TEST(LidarChunkReader, SettlesTheColourDepthFirstAndChecksTheLayoutAtEachBlock) {
  FakeFile file;
  file.blocks = {block({record(0, 300), record(1, 300, true), record(2, 300)}),
                 block({record(3, 300, true)})};
  file.deep = true;
  ChunkReader reader(file.held(), 3, 1, false);
  EXPECT_TRUE(file.j.empty());  // nothing is read before the first chunk is asked for
  Chunk c;
  int fmt = -1;
  std::vector<size_t> rows;
  while (reader.next(c, fmt)) {
    rows.push_back(c.m);
    EXPECT_EQ(fmt, 2);
    ASSERT_TRUE(c.has_rgb);
    if (c.m) EXPECT_EQ(c.rgb[0], 1);  // 300 >> 8 at 16 bits
  }
  EXPECT_EQ(rows, (std::vector<size_t>{2, 0}));  // withheld rows dropped, an empty chunk kept
  EXPECT_EQ(file.j, (Journal{"rgb16", "raw 3", "advance", "rows", "rgb16", "advance", "rows",
                             "rgb16", "advance", "close"}));
  file.j.clear();
  EXPECT_FALSE(reader.next(c, fmt));
  EXPECT_TRUE(file.j.empty());

  // Every row kept, one of two, withheld ones too; a file without colour is not asked
  // for its depth before the first block.
  file.has_rgb = false;
  file.j.clear();
  ChunkReader thin(file.held(), 3, 2, true);
  rows.clear();
  while (thin.next(c, fmt)) rows.push_back(c.m);
  EXPECT_EQ(rows, (std::vector<size_t>{2, 1}));
  EXPECT_EQ(file.j[0], "raw 3");

  // Records too short for the format: refused at the first block taken, the source let go.
  FakeFile shortrec;
  shortrec.blocks = file.blocks;
  HeldFile f = shortrec.held();
  f.attrs.rec = 20;
  ChunkReader bad(f, 3, 1, false);
  EXPECT_THROW(bad.next(c, fmt), LasError);
  EXPECT_EQ(shortrec.j, (Journal{"rgb16", "raw 3", "advance", "close"}));
}

TEST(LidarChunkReader, AnErrorEndsTheSequenceAndLetsTheSourceGo) {
  FakeFile file;
  file.blocks = {block({record(0, 10)}), block({record(1, 10)})};
  file.fail_rows = 2;
  ChunkReader reader(file.held(), 1, 1, false);
  Chunk c;
  int fmt;
  ASSERT_TRUE(reader.next(c, fmt));
  EXPECT_THROW(reader.next(c, fmt), LasError);
  EXPECT_EQ(file.j.back(), "close");
  file.j.clear();
  EXPECT_FALSE(reader.next(c, fmt));
  EXPECT_TRUE(file.j.empty());

  // A host whose colour depth fails: no block is taken, and nothing is left to close.
  FakeFile refusing;
  HeldFile f = refusing.held();
  f.rgb16 = [] () -> bool { throw std::runtime_error("no depth"); };
  ChunkReader r2(f, 1, 1, false);
  EXPECT_THROW(r2.next(c, fmt), std::runtime_error);
  EXPECT_TRUE(refusing.j.empty());
  EXPECT_FALSE(r2.next(c, fmt));
}

TEST(LidarChunkReader, OpensTheFileAtTheFirstChunkAndAFailedOpeningEndsTheSequence) {
  int opened = 0;
  ChunkReader reader([&]() -> HeldFile {
    ++opened;
    throw LasError("file gone");
  }, 1, 1, false);
  EXPECT_EQ(opened, 0);
  Chunk c;
  int fmt;
  EXPECT_THROW(reader.next(c, fmt), LasError);
  EXPECT_FALSE(reader.next(c, fmt));
  EXPECT_EQ(opened, 1);
}

TEST(LidarRecordFeed, TakesTheRecordsAtTheFirstBlockAndGivesNothingAfterTheEndOrAnError) {
  PlainFile plain(3, 9);
  int asked = 0;
  RecordFeed feed([&] {
    ++asked;
    return plain.records(3);
  }, nullptr, 2);
  EXPECT_EQ(asked, 0);
  std::vector<uint64_t> rows;
  while (feed.advance()) rows.push_back(feed.take().rows);
  EXPECT_EQ(rows, (std::vector<uint64_t>{2, 1}));
  EXPECT_EQ(feed.rec(), 26u);
  EXPECT_FALSE(feed.advance());
  EXPECT_EQ(asked, 1);

  // Records of length 0 cannot be read: the first block raises and the feed is over.
  RecordFeed bad([&] {
    ++asked;
    FileRecords r = plain.records(3);
    r.rec = 0;
    return r;
  }, nullptr, 2);
  EXPECT_THROW(bad.advance(), LasError);
  EXPECT_FALSE(bad.advance());
  EXPECT_EQ(asked, 2);
}

TEST(LidarChunkReader, WithoutHostStepsReadsTheRecordsItselfAndKeepsTheDepthDecided) {
  PlainFile plain(3, 9);
  FakeFile file;
  HeldFile f = file.held();
  f.rgb16 = nullptr;
  f.raw_blocks = nullptr;
  f.attrs.records = plain.records(3);
  ChunkReader reader(f, 2, 1, true);
  Chunk c;
  int fmt;
  std::vector<double> xs;
  while (reader.next(c, fmt))
    for (size_t i = 0; i < c.m; ++i) xs.push_back(c.xyz[3 * i]);
  EXPECT_EQ(xs, (std::vector<double>{0, 1, 2}));
  // The depth is decided once (the even sample of the plain file) and written back.
  EXPECT_EQ(file.j, (Journal{"remember 8"}));
  EXPECT_EQ(file.known, false);
}

TEST(LidarColourDepth, RemembersAndProbesTheFirstBlockAfterLettingItsSourceGo) {
  struct Case {
    std::vector<std::vector<uint8_t>> blocks;
    bool deep;
    Journal tail;  // after "raw 200000", "advance"
  } cases[] = {
      {{block({record(0, 256)})}, true, {"close", "rows", "remember 16"}},
      {{block({record(0, 255)})}, false, {"close", "rows", "remember 8"}},
      {{std::vector<uint8_t>{}}, false, {"close", "remember 8"}},  // the empty mark
      {{}, false, {"close", "remember 8"}},                       // no block at all
  };
  for (auto& c : cases) {
    FakeFile file;
    file.blocks = c.blocks;
    HeldFile f = file.held();
    EXPECT_EQ(colour_depth(f), c.deep);
    Journal want = {"raw 200000", "advance"};
    want.insert(want.end(), c.tail.begin(), c.tail.end());
    EXPECT_EQ(file.j, want);
    file.j.clear();
    EXPECT_EQ(colour_depth(f), c.deep);  // remembered now
    EXPECT_TRUE(file.j.empty());
    EXPECT_EQ(f.attrs.rgb16, c.deep);
  }
  // A depth the file remembers is used as it is; a format without colour reads nothing;
  // a failing source is let go, nothing remembered.
  FakeFile known;
  known.known = true;
  HeldFile k = known.held();
  EXPECT_TRUE(colour_depth(k));
  EXPECT_TRUE(known.j.empty());
  FakeFile plain;
  plain.fmt = 1;
  HeldFile p = plain.held();
  EXPECT_FALSE(colour_depth(p));
  EXPECT_EQ(plain.j, (Journal{"remember 8"}));
  FakeFile failing;
  failing.fail_advance = true;
  HeldFile fl = failing.held();
  EXPECT_THROW(colour_depth(fl), std::runtime_error);
  EXPECT_EQ(failing.j.back(), "close");
  EXPECT_FALSE(failing.known);
  EXPECT_FALSE(fl.attrs.rgb16);
}

TEST(LidarSurveyFile, CompressedBlocksComeFromTheFilesRawBlocksPlainOnesAreMapped) {
  Settings s;
  s.CHUNK = 2;
  const double bounds[6] = {0, 10, 0, 10, 0, 1};
  FakeFile file;
  file.blocks = {block({record(1, 9), record(2, 9)}), std::vector<uint8_t>{},
                 block({record(3, 9)})};  // the empty mark ends the pass
  FileSurvey r = survey_file(file.held(), bounds, nullptr, nullptr, {}, {}, s);
  EXPECT_EQ(r.report.counts.done, 2u);
  EXPECT_TRUE(r.records.compressed);
  EXPECT_EQ(r.layout.fmt, 2);
  EXPECT_EQ(file.j, (Journal{"rgb16", "raw 2", "advance", "rows", "advance", "close"}));

  // A cancel after the first block: the source is let go.
  file.j.clear();
  EXPECT_THROW(survey_file(file.held(), bounds, nullptr, nullptr, {}, [] { return true; }, s),
               RuntimeError);
  EXPECT_EQ(file.j.back(), "close");

  // A plain file of three records is mapped: its raw blocks are never asked for.
  PlainFile plain(3, 9);
  FakeFile onfile;
  onfile.has_rgb = false;
  HeldFile f = onfile.held();
  f.attrs.records = plain.records(3);
  r = survey_file(f, bounds, nullptr, nullptr, {}, {}, s);
  EXPECT_EQ(r.report.counts.done, 3u);
  EXPECT_TRUE(onfile.j.empty());
}

}  // namespace
}  // namespace velmora::lidar
