// Fingerprints against the host's checkpoint module (the digests below are its own), the
// SHA-256 test vectors, path normalisation as os.path.normpath does it, and the folder
// store's records.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>

#include "base/checkpoint_folder.hpp"
#include "base/errors.hpp"
#include "base/fingerprint.hpp"

using namespace velmora;
namespace fs = std::filesystem;

// The lengths step through the padding cases: the empty message is one block of padding alone, and
// 3 bytes still share a single block with theirs.
TEST(Fingerprint, Sha256Vectors) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // 56 bytes: the padding spills into a second block.
  EXPECT_EQ(sha256_hex("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
  // 1000 bytes make 15 full blocks of 64 (960 bytes) with 40 left over; those, the 0x80 byte and
  // the 8-byte length fit one more block, so 16 are chained.
  EXPECT_EQ(sha256_hex(std::string(1000, 'a')),
            "41edece42d63e8d9bf515a9ba6932e1c20cbc9f5a5d134645adb5db1b9737ea3");
}

// Each digest pins the canonical text byte for byte, so a change in how a kind is written shows
// here as a mismatch with the host's records.
TEST(Fingerprint, SameTextsAsTheHost) {
  using F = FpValue;
  const double nan = std::nan("");
  // The awkward reals are negative zero, the smallest subnormal (5e-324), NaN and both infinities.
  // In the last case 0xC3 opens a two-byte sequence that '(' cannot continue, so 0xFF and 0xC3
  // each stand for a surrogate while '(' stays itself.
  struct Case {
    std::vector<F> values;
    const char* digest;
  } cases[] = {
      {{}, "71ca34ce7a26811e4c0563560bb522e54ba465bdfa8290b7dbbc7c394f550ee9"},
      {{F::none(), F::boolean(true), F::boolean(false), F::integer(0), F::integer(-7),
        F::real(1.0), F::real(-0.0), F::real(0.5), F::real(5e-324), F::real(nan),
        F::real(INFINITY), F::real(-INFINITY), F::real(1e300)},
       "80caf7893b1861f5f2b7b9ac1c8a2fcf8bbab93edadaee98ced519f7349ff3e1"},
      {{F::text("feature-file"), F::text("/a/b/ảnh 1.jpg"), F::integer(3000),
        F::tuple({F::text("2d"), F::integer(1600)})},
       "f4220723d3968626c039763a3195f31147dfbe888b9059727dc49455ea18a326"},
      {{F::text("x\"\\\n\t\x01\x7f~"), F::list({F::integer(1), F::list({F::real(2.5), F::text("é𝄞")})}),
        F::tuple({F::none()})},
       "cd865844cc8f3c44605e5af7871d796491394bf11731d35362a4b0c2e9bbfb95"},
      // Bytes that are not UTF-8 stand for the surrogates the file-system decoding makes.
      {{F::text("/p/\xff\xc3(x.jpg")},
       "25419f002129a6d14b7a865ceb03a0cfb68e197d1f805ebefff670c2f435c77f"},
  };
  for (const Case& c : cases) EXPECT_EQ(fingerprint(c.values), c.digest);
}

// Two leading slashes stay but three become one, and '..' at the root vanishes. In a/./b/../../..
// the first two '..' cancel b and a, and the third, with nothing left to cancel, is kept.
TEST(Fingerprint, PathsNormalisedAsTheHostDoes) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "."},         {".", "."},          {"//a//b/", "//a/b"}, {"///a/../../b", "/b"},
      {"a/./b/../../..", ".."}, {"/..", "/"}, {"//", "//"},         {"a//b/./c/", "a/b/c"},
      {"../x", "../x"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(normalise_path(in), want) << in;
  char cwd[4096];
  ASSERT_TRUE(::getcwd(cwd, sizeof cwd));
  EXPECT_EQ(absolute_path("x/../y"), normalise_path(std::string(cwd) + "/y"));
  EXPECT_THROW(file_fingerprint("/no/such/file/here"), OSError);
}

namespace {
// A host store that keeps no archives and logs the marks it receives: whatever the folder store
// loads must come from disk, and the digest "host" would betray a forwarded call.
struct Marks final : CheckpointStore {
  bool on = true;
  std::vector<std::string> log;
  bool active() override { return on; }
  std::optional<NpzArchive> load(const std::string&) override { return std::nullopt; }
  void save(const std::string&, const NpzArchive&) override {}
  void partial(const std::string& s, long long d, long long t) override {
    log.push_back(s + " " + std::to_string(d) + "/" + std::to_string(t));
  }
  void done(const std::string& s, const std::optional<std::string>&) override {
    log.push_back(s + " done");
  }
  std::string digest(const std::vector<FpValue>&) override { return "host"; }
  FpValue file_key(const std::string&) override { return FpValue::none(); }
};
}  // namespace

TEST(FolderCheckpoint, ArchivesInTheFolderMarksToTheHost) {
  const fs::path dir = fs::temp_directory_path() / ("folder_ck_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  Marks marks;
  FolderCheckpoint ck(dir.string(), marks);
  EXPECT_TRUE(ck.active());
  // A missing archive gives an empty result, not an exception; the unreadable one below is treated
  // alike.
  EXPECT_FALSE(ck.load("sub/a.npz"));
  NpzArchive z;
  z.emplace_back("x", NpyArray::scalar(2.5));
  ck.save("sub/a.npz", z);  // the subfolder is made
  auto back = ck.load("sub/a.npz");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->at(0).second.to_doubles(), std::vector<double>{2.5});
  { std::ofstream(dir / "sub" / "bad.npz") << "not an archive"; }
  EXPECT_FALSE(ck.load("sub/bad.npz"));
  ck.partial("features", 10, 20);
  ck.done("features", std::nullopt);
  EXPECT_EQ(marks.log, (std::vector<std::string>{"features 10/20", "features done"}));
  // The digest is computed by the folder store itself, not asked of the host.
  EXPECT_NE(ck.digest({FpValue::integer(1)}), "host");
  // A removed checkpoint folder is never made again.
  fs::remove_all(dir);
  // Saving makes subfolders only under a checkpoint folder that still exists; the next check shows
  // that the failed save left nothing behind.
  EXPECT_THROW(ck.save("sub/a.npz", z), OSError);
  EXPECT_FALSE(fs::exists(dir));
}
