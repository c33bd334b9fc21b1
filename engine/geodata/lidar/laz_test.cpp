/*
 * Tests the block reader against small files built byte by byte and a fake decoder that logs its
 * calls. write_laz produces a header, one LASzip record, zero-filled chunk data and a table
 * header, enough for the reader's own checks to run on a real file. The fake supplies the chunk
 * table and the record bytes, so the tests can compare the exact order of calls, both when a file
 * is accepted and when it is turned down midway.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "geodata/lidar/errors.hpp"
#include "geodata/lidar/laz.hpp"

namespace velmora::lidar {
namespace {

namespace fs = std::filesystem;

// Grows the buffer with zeros when the field ends past it, so fields can be written in any order.
// The value takes its type from T, which sets how many bytes are stored.
template <class T>
void put(std::vector<uint8_t>& b, size_t at, T v) {
  if (b.size() < at + sizeof(T)) b.resize(at + sizeof(T));
  std::memcpy(b.data() + at, &v, sizeof(T));
}

// A LAS 1.2 file of `n` format-0 records marked compressed, with a LASzip record
// (point-wise chunked, `chunk` points a chunk) and `region` bytes of chunk data between
// the chunk table's offset and the table of `chunks` entries.
struct LazFile {
  std::string path;
  // The LASzip payload as written, kept so that a test can compare it with what the decoder was
  // handed.
  std::string record;
  uint32_t offset = 0;
};

LazFile write_laz(const fs::path& p, uint32_t n, uint32_t chunk, uint32_t chunks,
                  uint64_t region) {
  std::vector<uint8_t> b(227, 0);
  std::memcpy(b.data(), "LASF", 4);
  b[24] = 1, b[25] = 2;
  put<uint16_t>(b, 94, 227);
  // Header, record header and payload put the point data at 227 + 54 + 40 = 321. The payload is 40
  // bytes because 34 fixed bytes are followed by a single 6-byte item.
  const uint32_t offset = 227 + 54 + 40;
  put<uint32_t>(b, 96, offset);
  put<uint32_t>(b, 100, 1);
  // Format 0 with the top bit set, which read_header takes as compressed.
  b[104] = 0 | 128;
  put<uint16_t>(b, 105, 20);
  put<uint32_t>(b, 107, n);
  for (int a = 0; a < 3; ++a) put<double>(b, 131 + 8 * a, 0.01);
  // the LASzip record
  std::vector<uint8_t> v(54, 0);
  std::memcpy(v.data() + 2, "laszip encoded", 14);
  put<uint16_t>(v, 18, 22204);
  put<uint16_t>(v, 20, 40);
  std::vector<uint8_t> pay(40, 0);
  put<uint16_t>(pay, 0, 2);  // point-wise chunked
  put<uint32_t>(pay, 12, chunk);
  put<uint16_t>(pay, 32, 1);
  put<uint16_t>(pay, 34, 6);  // point 1.0-1.3, 20 bytes
  put<uint16_t>(pay, 36, 20);
  put<uint16_t>(pay, 38, 2);
  b.insert(b.end(), v.begin(), v.end());
  b.insert(b.end(), pay.begin(), pay.end());
  // The first 8 bytes at offset hold the table's position, and the region follows them. With
  // region 100 the table stands at 321 + 8 + 100 = 429.
  const uint64_t table = offset + 8 + region;
  put<int64_t>(b, offset, (int64_t)table);
  b.resize(table, 0);
  put<uint32_t>(b, table, 0);
  put<uint32_t>(b, table + 4, chunks);
  // The entries stay zero: the reader takes their values from the decoder's chunk_table, not from
  // these bytes.
  b.resize(table + 8 + 16 * chunks, 0);
  std::ofstream(p, std::ios::binary).write((const char*)b.data(), (std::streamsize)b.size());
  return {p.string(), std::string(pay.begin(), pay.end()), offset};
}

// Records what the reader asks of the decoder; fills record i with bytes of value i.
struct FakeDecoder final : LazDecoder {
  std::vector<std::string> calls;
  // Set by the test before the first block is asked for; chunk_table returns it whatever the file
  // holds.
  std::vector<std::pair<uint64_t, uint64_t>> table;
  std::string record;
  uint64_t table_at = 0, start_at = 0;
  bool parallel = false;
  uint8_t next_value = 0;

  void require() override { calls.push_back("require"); }
  void open(const std::string&, const std::string& rec) override {
    calls.push_back("open");
    record = rec;
  }
  std::vector<std::pair<uint64_t, uint64_t>> chunk_table(uint64_t offset) override {
    calls.push_back("table");
    table_at = offset;
    return table;
  }
  void start(uint64_t offset, bool par) override {
    calls.push_back("start");
    start_at = offset, parallel = par;
  }
  void decompress(uint8_t* out, size_t bytes) override {
    calls.push_back("decompress " + std::to_string(bytes));
    // Steps by the 20-byte record that write_laz declares. next_value carries on from one call to
    // the next, so a record's bytes show its place in the whole file and not just in its block.
    for (size_t k = 0; k < bytes; k += 20) std::memset(out + k, next_value++, 20);
  }
};

struct LazReaderTest : ::testing::Test {
  fs::path dir;
  void SetUp() override {
    // The directory is named after the running test, so tests do not overwrite each other's files.
    dir = fs::temp_directory_path() /
          ("velmora-laz-" + std::string(::testing::UnitTest::GetInstance()
                                            ->current_test_info()
                                            ->name()));
    fs::create_directories(dir);
  }
  void TearDown() override { fs::remove_all(dir); }
};

TEST_F(LazReaderTest, ChecksTheFileThenDecodesBlocksUpToTheCount) {
  const LazFile f = write_laz(dir / "a.laz", 5, 4, 2, 100);
  FakeDecoder dec;
  // The chunk lengths add up to exactly the 100-byte region, the largest total that passes. With a
  // fixed chunk size the point counts in the table are not added up.
  dec.table = {{4, 60}, {1, 40}};
  LazReader r(f.path, 20, 5, dec);
  std::vector<uint8_t> out;
  // Starts at a nonzero value to show that a call which reads nothing still resets rows.
  uint64_t rows = 7;
  // a block of no size reads nothing, not even the file
  EXPECT_FALSE(r.next(0, out, rows));
  EXPECT_EQ(rows, 0u);
  EXPECT_TRUE(dec.calls.empty());

  std::vector<uint64_t> got;
  std::vector<uint8_t> firsts;
  while (r.next(2, out, rows)) {
    ASSERT_EQ(out.size(), rows * 20);
    got.push_back(rows);
    firsts.push_back(out[0]);
  }
  EXPECT_EQ(got, (std::vector<uint64_t>{2, 2, 1}));
  // Blocks of two begin at records 0, 2 and 4, so the first bytes prove that none is skipped or
  // repeated.
  EXPECT_EQ(firsts, (std::vector<uint8_t>{0, 2, 4}));
  EXPECT_EQ(dec.calls, (std::vector<std::string>{"require", "open", "table", "start",
                                                 "decompress 40", "decompress 40",
                                                 "decompress 20"}));
  EXPECT_EQ(dec.record, f.record);
  EXPECT_EQ(dec.table_at, f.offset);
  EXPECT_EQ(dec.start_at, f.offset);
  EXPECT_TRUE(dec.parallel);  // four records of 20 bytes a chunk are held whole
  // Asking again after the end still gives false, since the position has reached the count.
  EXPECT_FALSE(r.next(2, out, rows));
}

TEST_F(LazReaderTest, AFileThatLiesNeverReachesTheDecoder) {
  // Each case breaks one rule, and its expected calls show how far the reader got. A wrong record
  // length stops it before open, while the two table faults can be seen only after the decoder has
  // read the table.
  struct Case {
    const char* name;
    size_t rec;                                        // the caller's record length
    std::vector<std::pair<uint64_t, uint64_t>> table;  // as the decoder reads it
    const char* message;
    std::vector<std::string> calls;
  } cases[] = {
      {"record length", 22, {{4, 60}, {1, 40}}, "LAZ: ban ghi giai nen 20 byte, header ghi 22.",
       {"require"}},
      {"chunks past the region", 20, {{4, 60}, {1, 41}}, "cac khoi dai hon vung diem",
       {"require", "open", "table"}},
      {"chunk count", 20, {{4, 100}}, "bang khoi co 1 muc, ghi 2", {"require", "open", "table"}},
  };
  const LazFile f = write_laz(dir / "a.laz", 5, 4, 2, 100);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeDecoder dec;
    dec.table = c.table;
    LazReader r(f.path, c.rec, 5, dec);
    std::vector<uint8_t> out;
    uint64_t rows = 0;
    try {
      r.next(10, out, rows);
      ADD_FAILURE() << "read";
    } catch (const LasError& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
    EXPECT_EQ(dec.calls, c.calls);
  }
  // a LASzip record whose chunks could not hold the announced points
  const LazFile few = write_laz(dir / "few.laz", 9, 4, 2, 100);
  FakeDecoder dec;
  LazReader r(few.path, 20, 9, dec);
  std::vector<uint8_t> out;
  uint64_t rows = 0;
  EXPECT_THROW(r.next(10, out, rows), LasError);
  EXPECT_EQ(dec.calls, (std::vector<std::string>{"require"}));
}

TEST_F(LazReaderTest, NoDecoderMeansTheFileIsNotRead) {
  struct Missing final : LazDecoder {
    void require() override { throw RuntimeError("no decoder"); }
    void open(const std::string&, const std::string&) override { ADD_FAILURE(); }
    std::vector<std::pair<uint64_t, uint64_t>> chunk_table(uint64_t) override { return {}; }
    void start(uint64_t, bool) override { ADD_FAILURE(); }
    void decompress(uint8_t*, size_t) override { ADD_FAILURE(); }
  } dec;
  // The file is never created, so opening it before asking for the decoder would end in a file
  // error instead of the decoder's own.
  LazReader r((dir / "absent.laz").string(), 20, 5, dec);
  std::vector<uint8_t> out;
  uint64_t rows = 0;
  EXPECT_THROW(r.next(10, out, rows), RuntimeError);
}

}  // namespace
}  // namespace velmora::lidar
