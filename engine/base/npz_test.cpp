/*
 * Writes arrays out through write_npz or write_npz_views, reads them back with read_npz, and
 * compares the result with what went in, down to the file's bytes. Hand-made headers go straight
 * to parse_npy, and damaged archives go through slurp and spit: read a good file, alter its bytes,
 * write it under another name, expect ValueError. Tests on the Npz fixture each work in a fresh
 * temporary folder, so counting its entries also shows whether a temporary file was left behind.
 * The NpyArray tests need no folder and check the builders and the half-precision conversion in
 * memory.
 */
#include "base/npz.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "base/errors.hpp"

using namespace velmora;
namespace fs = std::filesystem;

namespace {

class Npz : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the six X's in place, so the template has to be a
    // writable string; afterwards tmpl holds the real folder's name.
    std::string tmpl = (fs::temp_directory_path() / "velmora_npz_XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string path(const std::string& name) const { return (dir_ / name).string(); }

  // A file that cannot be opened reads as an empty vector, so callers compare against contents
  // known to be non-empty.
  std::vector<uint8_t> slurp(const std::string& p) {
    std::ifstream f(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), {}};
  }
  void spit(const std::string& p, const std::vector<uint8_t>& b) {
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
  }

  fs::path dir_;
};

// The round-trip test picks members by index (0 f8, 2 i8, 4 b1, 6 u8, 7 names), so new members
// belong at the end. The values sit at the edges: -0.0, whose sign shows only in a byte
// comparison, a shape with a zero dimension, a 0-d scalar, the int8 limits, the largest uint64 and
// a non-ASCII key.
NpzArchive sample() {
  NpzArchive a;
  a.emplace_back("f8", NpyArray::from(std::vector<double>{1.5, -0.0, 1e300, 6}, {2, 2}));
  a.emplace_back("f4", NpyArray::from(std::vector<float>{1.25f, 3.5f}));
  a.emplace_back("i8", NpyArray::scalar<int64_t>(-7));
  a.emplace_back("u2", NpyArray::from(std::vector<uint16_t>{}, {0, 3}));
  a.emplace_back("b1", NpyArray::from(std::vector<bool>{true, false, true}));
  a.emplace_back("i1", NpyArray::from(std::vector<int8_t>{-128, 127}));
  a.emplace_back("u8", NpyArray::from(std::vector<uint64_t>{18446744073709551615ull}));
  // The longest text has 12 code points, which makes the dtype "<U12". The empty text still takes
  // a full element, filled with NULs.
  a.emplace_back("names", NpyArray::from_strings({"IMG_0001.JPG", "ảnh ở Huế", ""}));
  a.emplace_back("tên/khóa", NpyArray::from(std::vector<int32_t>{1, 2, 3}));
  return a;
}

// The ASSERT leaves only this helper, not the calling test, but it does so before the loop can
// index past the shorter archive. Comparing `data` as bytes tells -0.0 from 0.0.
void expect_equal(const NpzArchive& got, const NpzArchive& want) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].first, want[i].first);
    EXPECT_EQ(got[i].second.dtype, want[i].second.dtype) << got[i].first;
    EXPECT_EQ(got[i].second.shape, want[i].second.shape) << got[i].first;
    EXPECT_EQ(got[i].second.data, want[i].second.data) << got[i].first;
    EXPECT_FALSE(got[i].second.fortran);
  }
}

}  // namespace

TEST_F(Npz, RoundTripEveryDtypeInOrder) {
  NpzArchive a = sample();
  for (bool z64 : {false, true}) {
    write_npz(path("a.npz"), a, z64);
    NpzArchive b = read_npz(path("a.npz"));
    expect_equal(b, a);
    EXPECT_EQ(b[7].second.dtype, "<U12");
    EXPECT_EQ(b[7].second.strings(), (std::vector<std::string>{"IMG_0001.JPG", "ảnh ở Huế", ""}));
    EXPECT_EQ(b[0].second.view<double>()[2], 1e300);
    EXPECT_EQ(b[2].second.to_ints(), std::vector<long long>{-7});
    EXPECT_EQ(b[4].second.to_doubles(), (std::vector<double>{1, 0, 1}));
    // The stored type is f8, so a float view must be refused rather than reinterpret the same
    // bytes as twice as many elements.
    EXPECT_THROW(b[0].second.view<float>(), ValueError);
    EXPECT_THROW(b[6].second.to_ints(), ValueError);  // above the long long range
  }
  // Only the archive itself is left in the folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
  // The same arrays give the same bytes.
  auto first = slurp(path("a.npz"));
  // The loop's last pass wrote with force_zip64, so `first` is a ZIP64 archive and this rewrite
  // has to ask for the same form to match it.
  write_npz(path("a.npz"), a, true);
  EXPECT_EQ(slurp(path("a.npz")), first);
}

TEST_F(Npz, FortranOrderIsReadAsCOrder) {
  // 2x3 matrix [[0 1 2] [3 4 5]] stored column by column.
  NpyArray f = NpyArray::from(std::vector<int32_t>{0, 3, 1, 4, 2, 5}, {2, 3});
  // from() keeps the values in the order given; the flag set afterwards is what declares that
  // order to be column-major.
  f.fortran = true;
  // Element (i, j, k) has the value 12i + 4j + k and is stored at position i + 2j + 6k. For (1, 0,
  // 2) that is value 14 at position 13. Read back in C order the values must therefore count 0 to
  // 23, which a reordering that handles only two dimensions would not give.
  NpyArray g = NpyArray::from(std::vector<uint8_t>{0, 12, 4, 16, 8,  20, 1, 13, 5, 17, 9,  21,
                                                   2, 14, 6, 18, 10, 22, 3, 15, 7, 19, 11, 23},
                              {2, 3, 4});
  g.fortran = true;
  write_npz(path("f.npz"), {{"f", f}, {"g", g}});
  NpzArchive r = read_npz(path("f.npz"));
  EXPECT_EQ(r[0].second.to_ints(), (std::vector<long long>{0, 1, 2, 3, 4, 5}));
  std::vector<long long> want(24);
  for (int i = 0; i < 24; ++i) want[i] = i;
  EXPECT_EQ(r[1].second.to_ints(), want);
}

TEST_F(Npz, NpyHeaderVersionsAndPythonLiterals) {
  // Builds a .npy file by hand: six magic bytes, major and minor version, the header length in
  // little-endian order, the header, the data. Version 1 has a two-byte length and later ones
  // four, so a 70-byte header gives 46 00 or 46 00 00 00. The header is not padded, so parse_npy
  // has to accept data at any offset.
  auto npy = [](int major, const std::string& header, std::vector<uint8_t> data) {
    std::vector<uint8_t> b = {0x93, 'N', 'U', 'M', 'P', 'Y', uint8_t(major), 0};
    uint32_t n = uint32_t(header.size());
    b.push_back(uint8_t(n));
    b.push_back(uint8_t(n >> 8));
    if (major > 1) {
      b.push_back(uint8_t(n >> 16));
      b.push_back(uint8_t(n >> 24));
    }
    b.insert(b.end(), header.begin(), header.end());
    b.insert(b.end(), data.begin(), data.end());
    return b;
  };
  // Two little-endian int16 values, 1 and 2.
  std::vector<uint8_t> two = {1, 0, 2, 0};
  for (int v : {1, 2, 3}) {
    NpyArray a =
        parse_npy(npy(v, "{'descr': '<i2', 'fortran_order': False, 'shape': (2,), }  \n", two));
    EXPECT_EQ(a.to_ints(), (std::vector<long long>{1, 2})) << v;
  }
  // Written by Python 2 (long suffix), double quotes, key order of its own, native order.
  NpyArray b = parse_npy(
      npy(1, "{\"shape\": (1L, 2L), \"fortran_order\": False, \"descr\": \"=i2\"}\n", two));
  EXPECT_EQ(b.dtype, "<i2");
  EXPECT_EQ(b.shape, (std::vector<size_t>{1, 2}));
  // A 0-d array, and bools other than 0/1 read as True.
  NpyArray c = parse_npy(npy(1, "{'descr': '|b1', 'fortran_order': False, 'shape': (), }\n", {7}));
  EXPECT_EQ(c.data, std::vector<uint8_t>{1});

  // Where the dtype is at fault, the data has the size that dtype would need, so a length check
  // alone cannot account for the error. The other rows break one thing each: data shorter or
  // longer than the shape, a missing key, an integer in place of a bool, a negative dimension, a
  // shape whose product (about 1e33) does not fit in 64 bits, and text that is no dict literal.
  const std::pair<std::string, std::vector<uint8_t>> bad[] = {
      {"{'descr': '|O', 'fortran_order': False, 'shape': (1,), }\n", {0, 0, 0, 0, 0, 0, 0, 0}},
      {"{'descr': [('a', '<f8')], 'fortran_order': False, 'shape': (1,), }\n",
       std::vector<uint8_t>(8)},
      {"{'descr': '>f8', 'fortran_order': False, 'shape': (1,), }\n", std::vector<uint8_t>(8)},
      {"{'descr': '<c16', 'fortran_order': False, 'shape': (1,), }\n", std::vector<uint8_t>(16)},
      {"{'descr': '<i2', 'fortran_order': False, 'shape': (3,), }\n", two},  // short data
      {"{'descr': '<i2', 'fortran_order': False, 'shape': (1,), }\n", two},  // long data
      {"{'descr': '<i2', 'shape': (2,), }\n", two},
      {"{'descr': '<i2', 'fortran_order': 0, 'shape': (2,), }\n", two},
      {"{'descr': '<i2', 'fortran_order': False, 'shape': (-2,), }\n", two},
      {"{'descr': '<i2', 'fortran_order': False, 'shape': (99999999999, 99999999999, 99999999999), "
       "}\n",
       two},
      {"__import__('os')\n", two},
  };
  for (const auto& [h, data] : bad) EXPECT_THROW(parse_npy(npy(1, h, data)), ValueError) << h;
  try {
    // Checks the wording, which is numpy's own for object arrays. No FAIL is needed after the
    // call, since the loop above already requires this row to throw.
    parse_npy(npy(1, bad[0].first, bad[0].second));
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "Object arrays cannot be loaded when allow_pickle=False");
  }
  std::vector<uint8_t> v4 = npy(1, "{}", {});
  // Byte 6 is the major version, right after the six magic bytes.
  v4[6] = 4;
  EXPECT_THROW(parse_npy(v4), ValueError);
}

TEST_F(Npz, DamagedAndForeignFilesRaiseValueError) {
  write_npz(path("good.npz"), sample());
  std::vector<uint8_t> good = slurp(path("good.npz"));

  std::vector<uint8_t> flipped = good;
  flipped[200] ^= 0x01;  // inside the first member's data: the CRC no longer matches
  spit(path("crc.npz"), flipped);
  // A zip keeps its central directory at the end, so the first half of the file has lost it.
  spit(path("cut.npz"), std::vector<uint8_t>(good.begin(), good.begin() + good.size() / 2));
  spit(path("text.npz"), {'h', 'e', 'l', 'l', 'o'});
  spit(path("empty.npz"), {});
  for (const char* name : {"crc.npz", "cut.npz", "text.npz", "empty.npz"})
    EXPECT_THROW(read_npz(path(name)), ValueError) << name;

  // An npz whose member is not an .npy array.
  NpzArchive a;
  a.emplace_back("x", NpyArray::scalar<double>(1));
  write_npz(path("one.npz"), a);
  std::vector<uint8_t> b = slurp(path("one.npz"));
  // The name stands in both the member's local header and the central directory, and both are
  // changed so that they still agree. "x.npz" is as long as "x.npy", so no offset moves, and the
  // CRC covers only the member's data. What is left to object to is the name itself.
  for (size_t i = 0; i + 5 <= b.size(); ++i)
    if (std::equal(b.begin() + i, b.begin() + i + 5, "x.npy")) b[i + 4] = 'z';
  spit(path("foreign.npz"), b);
  EXPECT_THROW(read_npz(path("foreign.npz")), ValueError);
}

TEST_F(Npz, OsErrorsAndAtomicReplace) {
  try {
    read_npz(path("missing.npz"));
    FAIL();
  } catch (const OSError& e) {
    EXPECT_EQ(e.errnum, ENOENT);
    EXPECT_EQ(e.filename, path("missing.npz"));
  }
  // A directory exists but cannot be read as a file; that is an error of the system, not of the
  // content, hence OSError and not ValueError.
  EXPECT_THROW(read_npz(dir_.string()), OSError);
  EXPECT_THROW(write_npz(path("no/such/dir.npz"), sample()), OSError);

  // A failed write leaves the old archive as it was and no temporary file.
  write_npz(path("keep.npz"), sample());
  std::vector<uint8_t> before = slurp(path("keep.npz"));
  NpzArchive dup = {{"k", NpyArray::scalar<double>(1)}, {"k", NpyArray::scalar<double>(2)}};
  EXPECT_THROW(write_npz(path("keep.npz"), dup), ValueError);
  NpyArray wrong = NpyArray::scalar<double>(1);
  // Shape {2} of f8 calls for 16 bytes while the array holds 8.
  wrong.shape = {2};
  EXPECT_THROW(write_npz(path("keep.npz"), {{"w", wrong}}), ValueError);
  EXPECT_EQ(slurp(path("keep.npz")), before);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
}

TEST(NpyArray, BuildersCheckTheirInput) {
  EXPECT_THROW(NpyArray::from_strings({"a\xff"}), ValueError);
  // The explicit length keeps the NUL inside the text; built from the literal alone, the string
  // would end at "a".
  EXPECT_THROW(NpyArray::from_strings({std::string("a\0b", 3)}), ValueError);
  EXPECT_THROW(NpyArray::from_strings({"a", "b"}, {3}), ValueError);
  // Two f8 elements need 16 bytes and only 8 are given.
  EXPECT_THROW(NpyArray::from_bytes("<f8", {2}, "12345678", 8), ValueError);
  EXPECT_THROW(NpyArray::from_bytes("|O", {1}, "12345678", 8), ValueError);
  // The width counts code points, not UTF-8 bytes: "€" is three bytes but one code point, so "ab"
  // sets the width to 2, and at 4 bytes per code point an element takes 8.
  NpyArray s = NpyArray::from_strings({"ab", "€"}, {1, 2});
  EXPECT_EQ(s.dtype, "<U2");
  EXPECT_EQ(s.itemsize(), 8u);
  EXPECT_EQ(s.size(), 2u);
  EXPECT_EQ(s.strings(), (std::vector<std::string>{"ab", "€"}));
  EXPECT_THROW(s.to_doubles(), ValueError);
}

// The batch conversion (the processor's instructions where it has them) gives the scalar
// conversion's bits: every sign, exponent and top mantissa with the dropped bits at and
// around the rounding points, specials, and lengths that leave a tail.
TEST(NpyArray, HalvesInBulkMatchOneByOne) {
  std::vector<float> v;
  for (uint32_t top = 0; top < (1u << 19); ++top)
    for (uint32_t low : {0x0000u, 0x0001u, 0x0FFFu, 0x1000u, 0x1001u, 0x1FFFu}) {
      // `top` is the sign, the 8 exponent bits and the 10 mantissa bits that a half keeps; `low`
      // is the 13 bits it drops, with 0x1000 exactly half way. For top 0x1FC00 (1.0), low 0x1000
      // is a tie and goes to the even 0x3C00, while 0x1001 rounds up to 0x3C01.
      const uint32_t bits = top << 13 | low;
      float f;
      std::memcpy(&f, &bits, 4);
      v.push_back(f);
    }
  for (size_t n : {v.size(), size_t(0), size_t(1), size_t(7), size_t(9), size_t(23)}) {
    // The 0xAAAA fill makes an element that the batch left unwritten stand out instead of passing
    // as a zero.
    std::vector<uint16_t> got(n, 0xAAAA);
    floats_to_halves(v.data() + (v.size() - n), got.data(), n);
    for (size_t i = 0; i < n; ++i) {
      const float f = v[v.size() - n + i];
      ASSERT_EQ(got[i], float_to_half(f)) << "at " << i << " of " << n << ", float bits " << std::hex
                                          << *reinterpret_cast<const uint32_t*>(&f);
    }
  }
}

// Member checksums over every short length and the lengths around the 16- and 64-byte
// blocks of the bulk checksum: the reader checks each one.
// Members made piece by piece as they are written give the bytes of the same members held
// whole, around the piece size (512 KiB) and past the first handed-over stretch (8 MiB).
TEST_F(Npz, MadeMembersWriteTheBytesOfHeldOnes) {
  const size_t piece = size_t(1) << 19;
  // Length 0 must cause no fill call at all, and the last one, 9 MiB and 5 bytes, ends in a piece
  // of only 5 bytes.
  std::vector<size_t> lengths = {0, 1, 63, piece - 1, piece, piece + 1, 3 * piece + 77, (size_t(9) << 20) + 5};
  NpzArchive held;
  NpzViews made;
  std::vector<std::vector<size_t>> asked(lengths.size());
  for (size_t j = 0; j < lengths.size(); ++j) {
    std::vector<uint8_t> b(lengths[j]);
    // The j term shifts the pattern from member to member, so bytes taken from the wrong member
    // would not match.
    for (size_t i = 0; i < b.size(); ++i) b[i] = uint8_t(((i + j) * 2654435761u) >> 13);
    held.emplace_back("m" + std::to_string(j), NpyArray::from(b));
  }
  // Runs only once `held` is complete: the fill functions keep raw pointers into its arrays, so
  // `held` must stay unchanged until the write has returned.
  for (size_t j = 0; j < lengths.size(); ++j) {
    NpyView v = NpyView::of(held[j].second);
    const uint8_t* src = held[j].second.data.data();
    // With no data pointer, fill is the one source of the bytes; nbytes, still set by NpyView::of,
    // tells the writer how many to ask for.
    v.data = nullptr;
    v.fill = [src, &asked, j](size_t at, size_t n, uint8_t* out) {
      asked[j].push_back(at);
      EXPECT_EQ(reinterpret_cast<uintptr_t>(out) % 64, 0u);
      std::memcpy(out, src + at, n);
    };
    made.emplace_back(held[j].first, std::move(v));
  }
  write_npz(path("held.npz"), held);
  write_npz_views(path("made.npz"), made);
  EXPECT_EQ(slurp(path("made.npz")), slurp(path("held.npz")));
  expect_equal(read_npz(path("made.npz")), held);  // every member's checksum checked on reading
  for (size_t j = 0; j < lengths.size(); ++j) {
    // The number of pieces is the length divided by `piece`, rounded up: 3 * piece + 77 gives 4,
    // the last of 77 bytes. The offsets must be 0, piece, 2 * piece and so on, so each piece is
    // asked for once and in order. `piece` has to follow the writer's piece size.
    ASSERT_EQ(asked[j].size(), (lengths[j] + piece - 1) / piece) << lengths[j];
    for (size_t k = 0; k < asked[j].size(); ++k) EXPECT_EQ(asked[j][k], k * piece);
  }
}

TEST_F(Npz, ChecksumsOfEveryLengthReadBack) {
  NpzArchive a;
  // Each member is a prefix of this buffer, so it must be at least as long as the largest length
  // below, 70000.
  std::vector<uint8_t> bytes(70000);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = uint8_t((i * 2654435761u) >> 13);
  std::vector<size_t> lengths;
  // Up to 200 covers zero to three whole 64-byte blocks, each with every possible remainder.
  for (size_t n = 0; n <= 200; ++n) lengths.push_back(n);
  for (size_t n : {1023, 1024, 1025, 4099, 65535, 65536, 65537, 70000}) lengths.push_back(n);
  for (size_t n : lengths)
    a.emplace_back("n" + std::to_string(n), NpyArray::from(std::vector<uint8_t>(bytes.begin(), bytes.begin() + n)));
  write_npz(path("crc.npz"), a);
  expect_equal(read_npz(path("crc.npz")), a);
}

