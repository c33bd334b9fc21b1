/*
 * Tests the tile half of the checkpoint code: building the archive, storing it, fetching it and
 * deciding whether it can be resumed. MemStore stands in for the checkpoint store and records what
 * it is given, while Output puts a real raster on disk, because resumable_tiles opens the
 * orthophoto itself. The refusal cases start from one good archive and spoil a single entry or
 * argument at a time, so a failure points at one rule.
 */
#include "photo/lumarch/render/render_checkpoint.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <map>

#include "base/errors.hpp"
#include "base/raster.hpp"

namespace velmora::lumarch {
namespace {

namespace fs = std::filesystem;

// Keeps archives in a map and progress marks as text, so tests can look at both. `on` switches the
// store off; `fail` picks what save throws, 1 for an OSError and 2 for a ValueError, in both cases
// before anything is stored.
class MemStore final : public CheckpointStore {
 public:
  bool active() override { return on; }
  std::optional<NpzArchive> load(const std::string& name) override {
    auto it = files.find(name);
    if (it == files.end()) return std::nullopt;
    return it->second;
  }
  void save(const std::string& name, const NpzArchive& z) override {
    if (fail == 1) throw OSError(28, name);
    if (fail == 2) throw ValueError("not a store error");
    files[name] = z;
  }
  void partial(const std::string& stage, long long done, long long total) override {
    // One partial report becomes one string, so 1 of 6 tiles under the step "ortho" reads
    // "ortho:1/6".
    marks.push_back(stage + ":" + std::to_string(done) + "/" + std::to_string(total));
  }
  void done(const std::string&, const std::optional<std::string>&) override {}
  std::string digest(const std::vector<FpValue>&) override { return "d"; }
  FpValue file_key(const std::string& path) override { return FpValue::text(path); }

  bool on = true;
  int fail = 0;
  std::map<std::string, NpzArchive> files;
  std::vector<std::string> marks;
};

const NpyArray& at(const NpzArchive& z, const std::string& name) {
  for (const auto& [k, v] : z)
    if (k == name) return v;
  throw std::out_of_range(name);
}

// The tiles go in out of order on purpose. The flat list must come back ordered by tx and then ty,
// so (0, 1024) lands before (1024, 0).
TEST(TileArchive, HeadHoldsTheKeyTheSortedTilesAndTheCompleteFlag) {
  const NpzArchive e = tiles_archive("k1", {{1024, 0}, {0, 1024}, {0, 0}}, false);
  ASSERT_EQ(e.size(), 3u);
  EXPECT_EQ(e[0].first, "key");
  EXPECT_EQ(e[1].first, "done");
  EXPECT_EQ(e[2].first, "complete");
  EXPECT_TRUE(at(e, "key").is_unicode() && at(e, "key").shape.empty());
  EXPECT_EQ(at(e, "key").strings().at(0), "k1");
  EXPECT_EQ(at(e, "done").shape, (std::vector<size_t>{3, 2}));
  EXPECT_EQ(at(e, "done").to_ints(), (std::vector<long long>{0, 0, 0, 1024, 1024, 0}));
  EXPECT_TRUE(at(e, "complete").shape.empty());
  EXPECT_EQ(at(e, "complete").to_ints(), std::vector<long long>{0});
  // No tile yet: an empty (0, 2) list.
  EXPECT_EQ(at(tiles_archive("k1", {}, true), "done").shape, (std::vector<size_t>{0, 2}));
}

TEST(TileArchive, StoringReportsPartialProgressAndSwallowsStoreErrorsOnly) {
  const NpzArchive e = tiles_archive("k", {{0, 0}}, false);
  MemStore s;
  store_tiles(&s, std::string("k"), e, false, 1, 6);
  EXPECT_EQ(s.files.count(kTilesFile), 1u);
  EXPECT_EQ(s.marks, std::vector<std::string>{"ortho:1/6"});
  store_tiles(&s, std::string("k"), e, true, 6, 6);  // complete: no partial report
  EXPECT_EQ(s.marks.size(), 1u);

  // Nothing without a store, an active one or a key.
  MemStore off;
  off.on = false;
  store_tiles(nullptr, std::string("k"), e, false, 1, 6);
  store_tiles(&off, std::string("k"), e, false, 1, 6);
  // A missing key and an empty key are separate branches of the same guard, so both are tried.
  MemStore nokey;
  store_tiles(&nokey, std::nullopt, e, false, 1, 6);
  store_tiles(&nokey, std::string(), e, false, 1, 6);
  EXPECT_TRUE(off.files.empty() && off.marks.empty());
  EXPECT_TRUE(nokey.files.empty() && nokey.marks.empty());

  MemStore full;
  full.fail = 1;
  store_tiles(&full, std::string("k"), e, false, 1, 6);
  EXPECT_TRUE(full.marks.empty());  // the save failed: no progress reported
  // An error of another type must get through: store_tiles catches OSError alone, so a programming
  // error is not hidden as a full disk would be.
  full.fail = 2;
  EXPECT_THROW(store_tiles(&full, std::string("k"), e, false, 1, 6), ValueError);
}

// A W x H orthophoto of four bands in a temporary folder.
struct Output {
  fs::path dir;
  std::string path;
  Output(long long W, long long H, int bands = 4) {
    static int made = 0;
    // The process id keeps parallel test runs apart, and the counter keeps apart several outputs
    // within one process.
    dir = fs::temp_directory_path() /
          ("render_ck_test_" + std::to_string(::getpid()) + "_" + std::to_string(made++));
    fs::create_directories(dir);
    path = (dir / "o.tif").string();
    raster::CreateSpec spec;
    spec.width = (int)W;
    spec.height = (int)H;
    spec.bands = bands;
    raster::Raster r = raster::Raster::create(path, spec, raster::Profile::ortho());
    // Closed here so that the file is complete before a test opens it again by path.
    r.close();
  }
  ~Output() {
    // With an error_code the clean-up cannot throw a filesystem error out of the destructor.
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

// One condition is broken at a time: no archive, no orthophoto, no store, and last a store that is
// switched off while it still holds the archive.
TEST(TileArchive, StoredTilesNeedAnActiveStoreAndTheOrthophoto) {
  Output out(64, 64);
  MemStore s;
  EXPECT_FALSE(stored_tiles(&s, out.path));  // nothing stored
  s.files[kTilesFile] = tiles_archive("k", {{0, 0}}, false);
  EXPECT_TRUE(stored_tiles(&s, out.path));
  EXPECT_FALSE(stored_tiles(&s, (out.dir / "none.tif").string()));
  EXPECT_FALSE(stored_tiles(nullptr, out.path));
  s.on = false;
  EXPECT_FALSE(stored_tiles(&s, out.path));
}

TEST(TileArchive, ResumableTilesOfWholeAndMalformedArchives) {
  // The width is chosen so that the last finished tile is clipped: at (1024, 0) the test window is
  // 6 columns by 16 rows, and the read must still succeed.
  const long long W = 1030, H = 1100;
  Output out(W, H);
  const NpzArchive good = tiles_archive("k", {{1024, 0}, {0, 0}}, false);
  const auto tiles = resumable_tiles(good, "k", out.path, W, H);
  ASSERT_TRUE(tiles);
  EXPECT_EQ(*tiles, (std::vector<TileKey>{{0, 0}, {1024, 0}}));

  // Works on a copy of the good archive, so each case differs from it in one entry. The value is
  // moved in, which is fine as a name occurs once.
  auto with = [&](const std::string& name, NpyArray a) {
    NpzArchive z = good;
    for (auto& [k, v] : z)
      if (k == name) v = std::move(a);
    return z;
  };
  auto without = [&](const std::string& name) {
    NpzArchive z;
    for (const auto& [k, v] : good)
      if (k != name) z.emplace_back(k, v);
    return z;
  };
  // The first member says what is wrong and is printed when a case is accepted by mistake.
  const std::vector<std::pair<const char*, NpzArchive>> refused = {
      {"no key", without("key")},
      {"no finished list", without("done")},
      {"a key of a list", with("key", NpyArray::from_strings({"k"}))},
      {"a number key", with("key", NpyArray::scalar(std::int64_t{1}))},
      {"a flat list", with("done", NpyArray::from(std::vector<std::int64_t>{0, 0}, {2}))},
      {"three columns",
       with("done", NpyArray::from(std::vector<std::int64_t>{0, 0, 0}, {1, 3}))},
      {"no tile", with("done", NpyArray::from(std::vector<std::int64_t>{}, {0, 2}))},
  };
  for (const auto& [why, z] : refused) EXPECT_FALSE(resumable_tiles(z, "k", out.path, W, H)) << why;
  EXPECT_FALSE(resumable_tiles(good, "other", out.path, W, H));
  // The orthophoto must be the run's size, and of four bands.
  EXPECT_FALSE(resumable_tiles(good, "k", out.path, W, H + 1));
  // Right size but three bands, so only the band count can cause the refusal.
  Output three(W, H, 3);
  EXPECT_FALSE(resumable_tiles(good, "k", three.path, W, H));
  // Whole numbers stored as floats are tiles too.
  const NpzArchive floats =
      with("done", NpyArray::from(std::vector<double>{0, 0, 1024, 0}, {2, 2}));
  const auto from_floats = resumable_tiles(floats, "k", out.path, W, H);
  ASSERT_TRUE(from_floats);
  EXPECT_EQ(*from_floats, (std::vector<TileKey>{{0, 0}, {1024, 0}}));
}

}  // namespace
}  // namespace velmora::lumarch
