// The 2D driver through an in-memory host: a render that fails leaves no mosaic, the
// trial rotation's score, the crop label.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>

#include "base/errors.hpp"
#include "base/memory.hpp"
#include "base/seeded_random.hpp"
#include "photo/brasken/mosaic/driver.hpp"
#include "photo/brasken/listing.hpp"

using namespace velmora;
using namespace velmora::brasken;
namespace fs = std::filesystem;

TEST(MosaicDriver, TrialRotationWithoutEstimateNeverWins) {
  EXPECT_EQ(rotation_score(std::nullopt), INFINITY);
  EXPECT_EQ(rotation_score(GlobalError{0.01, std::nullopt}), INFINITY);
  EXPECT_DOUBLE_EQ(rotation_score(GlobalError{0.0, -0.002}), 0.002);
  // The better sign must measurably lower |w|: infinity is never below 0.5 |w0|.
  EXPECT_FALSE(rotation_score(std::nullopt) < 0.5 * 0.01);
}

TEST(MosaicDriver, CropLabel) {
  EXPECT_EQ(crop_label(0, "0", 0.2), "Giữ tất cả (không cắt)");
  EXPECT_EQ(crop_label(2, "2", 0.1234), "Nhẹ (bỏ vùng chỉ 1 ảnh); bỏ khoảng 12.3% diện tích");
  EXPECT_EQ(crop_label(3, "3", -0.01), "Chuẩn (giữ vùng từ 3 ảnh); bỏ khoảng 0.0% diện tích");
  EXPECT_EQ(crop_label(1, "1", std::nullopt), "1");
}

TEST(MosaicDriver, HostStepsReplaceOnlyTheirOwn) {
  MosaicSettings ms;
  MosaicServices hosts;
  hosts.peak_mb = [] { return 42.0; };
  hosts.ram_budget = [] { return 7LL; };
  const MosaicServices v = with_host_steps(ms, std::move(hosts));
  EXPECT_EQ(v.peak_mb(), 42.0);
  EXPECT_EQ(v.ram_budget(), 7);
  // Every other step is the engine's, the alignment included.
  EXPECT_TRUE(v.lower_priority && v.mem_status && v.remove_output && v.fetch_tile &&
              v.warp_file && v.align && v.align_summary && v.finalize_outputs && v.to_cog &&
              v.write_report);
  EXPECT_TRUE(v.align_summary(Fact()).empty());

  // A host's alignment is the run's, whatever the fetch and warp steps are.
  MosaicServices own;
  bool called = false;
  own.align = [&](const std::string&, const std::optional<std::string>&,
                  const std::optional<std::string>&, const Progress&) {
    called = true;
    return Fact();
  };
  const MosaicServices w = with_host_steps(ms, std::move(own));
  w.align("out.tif", std::nullopt, std::nullopt, Progress());
  EXPECT_TRUE(called);
}

TEST(MosaicDriver, MemoryStepsOverAReader) {
  // (total, free) the reader gives -> (the status's free figure, the budget).
  const std::vector<std::pair<std::optional<double>, std::optional<double>>> figures = {
      {16e9, 4e9}, {16e9, std::nullopt}, {std::nullopt, 1e9}, {std::nullopt, std::nullopt}};
  for (const auto& f : figures) {
    MosaicServices v;
    int reads = 0;
    set_memory_steps(v, [&] {
      ++reads;
      return f;
    });
    const auto st = v.mem_status();
    EXPECT_EQ(st.first, f.first);
    EXPECT_EQ(st.second, f.second.value_or((double)kUnknownFreeBytes));
    EXPECT_EQ(v.ram_budget(), ram_budget(f.first));
    EXPECT_EQ(reads, 2);  // each step reads anew
  }
}

#ifdef VELMORA_SIMFLIGHT

namespace {

struct MemRandom final : Random {
  SeededRandom r{0};
  std::vector<std::int64_t> choice(std::int64_t n, std::int64_t k) override {
    auto v = r.choice(n, k);
    return {v.begin(), v.end()};
  }
  std::vector<double> uniform(std::int64_t n) override { return std::vector<double>(n, 0.5); }
  std::string state() override { return {}; }
  void restore(const std::string&) override {}
  bool accepts(const std::string&) override { return true; }
};

// Twelve small photographs of flat open ground flown into `dir`; none when the flight fails.
std::vector<std::string> small_flight(const fs::path& dir) {
  const std::string cmd = std::string(VELMORA_SIMFLIGHT) + " --out " + dir.string() +
                          " --photos 12 --width 400 --height 300 --relief 0 --buildings 0"
                          " --trees 0 --threads 2 > /dev/null";
  std::vector<std::string> files;
  if (std::system(cmd.c_str()) != 0) return files;
  for (const auto& p : list_image_names((dir / "images").string()))
    files.push_back((dir / "images" / p).string());
  return files;
}

}  // namespace

TEST(MosaicDriver, FailingRenderLeavesNoMosaic) {
  const fs::path dir = fs::temp_directory_path() / ("mosaic_driver_" + std::to_string(::getpid()));
  MosaicArgs a;
  a.files = small_flight(dir);
  ASSERT_EQ(a.files.size(), 12u);
  a.out_path = a.out_text = (dir / "out" / "m.tif").string();
  a.seam = false;
  MosaicSettings s;
  s.brasken.TILE = 128;
  s.brasken.TILE_WORKERS = 2;
  MemRandom rng;
  std::vector<std::pair<double, std::string>> lines;
  FactRecord info;
  MosaicHost h;
  h.percent = [&](double p, bool, const std::string& m) { lines.emplace_back(p, m); };
  h.random = &rng;
  h.facts = &info;
  MosaicServices svc = engine_services(s);
  svc.mem_status = [] { return std::make_pair(std::optional<double>(8e9), std::optional<double>(4e9)); };
  svc.ram_budget = [] { return 200000000LL; };
  int rendered = 0;
  std::mutex mu;
  RenderHook fail = [&](long long, long long) {
    std::lock_guard<std::mutex> lk(mu);
    if (++rendered == 3) throw RuntimeError("tile failed");
  };
  EXPECT_THROW(run_mosaic(a, h, svc, s, nullptr, fail), RuntimeError);
  EXPECT_FALSE(fs::exists(a.out_path));
  EXPECT_FALSE(info.get("cov_path"));

  // The same run without the failure writes the mosaic and its side files.
  MosaicTrace tr;
  a.report = false;
  run_mosaic(a, h, svc, s, &tr);
  EXPECT_TRUE(fs::exists(a.out_path));
  EXPECT_EQ(lines.back().second, "Xong: " + a.out_text);
  EXPECT_GT(tr.W, 128);
  EXPECT_EQ(tr.epsg, 32648);
  EXPECT_TRUE(info.get("cov_path"));
  fs::remove_all(dir);
}

// The tile pool is sized by the measured memory of the heaviest tile: room for two and a
// half such tiles beside the cache's budget gives two threads, none gives one, never an
// error, and the mosaic is the same every time.
TEST(MosaicDriver, TilePoolTakesWhatTheMeasuredTileLeavesRoomFor) {
  const fs::path dir = fs::temp_directory_path() / ("mosaic_pool_" + std::to_string(::getpid()));
  MosaicArgs a;
  a.files = small_flight(dir);
  ASSERT_EQ(a.files.size(), 12u);
  a.cog = false, a.report = false;
  MosaicSettings s;
  s.brasken.TILE = 128;
  s.brasken.TILE_WORKERS = 8;
  const long long budget = 200000000;
  struct Out {
    long long workers;
    double tile_bytes;
    std::string bytes;
  };
  auto run = [&](double free, const std::string& name) {
    a.out_path = a.out_text = (dir / name / "m.tif").string();
    MemRandom rng;
    FactRecord info;
    MosaicHost h;
    h.percent = [](double, bool, const std::string&) {};
    h.random = &rng;
    h.facts = &info;
    MosaicServices svc = engine_services(s);
    svc.mem_status = [free] {
      return std::make_pair(std::optional<double>(64e9), std::optional<double>(free));
    };
    svc.ram_budget = [] { return budget; };
    MosaicTrace tr;
    run_mosaic(a, h, svc, s, &tr);
    std::ifstream f(a.out_path, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    const long long ntiles = ((tr.W + 127) / 128) * ((tr.H + 127) / 128);
    EXPECT_GT(ntiles, 4);
    return std::make_pair(Out{info.get("tile_workers")->get<long long>(), tr.tile_bytes, bytes},
                          ntiles);
  };
  const auto [big, ntiles] = run(64e9, "big");
  EXPECT_EQ(big.workers, std::min<long long>(8, ntiles));
  // The measure holds at least the tile's own grids: colour sum, weight sum, best weight,
  // count and output bands over the padded tile.
  EXPECT_GE(big.tile_bytes, (128.0 + 2 * s.brasken.MB_PAD) * (128.0 + 2 * s.brasken.MB_PAD) * 25);
  const auto [mid, n2] = run(((double)budget + 2.5 * big.tile_bytes) / 0.6, "mid");
  EXPECT_EQ(mid.workers, 2);
  EXPECT_EQ(mid.tile_bytes, big.tile_bytes);
  const auto [low, n3] = run(1.0, "low");
  EXPECT_EQ(low.workers, 1);
  EXPECT_EQ(mid.bytes, big.bytes);
  EXPECT_EQ(low.bytes, big.bytes);
  EXPECT_FALSE(big.bytes.empty());
  fs::remove_all(dir);
}

#endif
