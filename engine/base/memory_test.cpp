#include "base/memory.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <unistd.h>

#include <fstream>

namespace velmora {
namespace {

namespace fs = std::filesystem;

void write(const fs::path& p, const std::string& text) { std::ofstream(p) << text; }

TEST(TotalRam, MeminfoUnitsAndTheCgroupLimits) {
  const fs::path d = fs::temp_directory_path() / ("velmora_ram_" + std::to_string(::getpid()));
  fs::remove_all(d);
  fs::create_directories(d / "v2");
  fs::create_directories(d / "v1");
  const std::string mi = (d / "meminfo").string(), v2 = (d / "v2").string(),
                    v1 = (d / "v1").string();
  write(mi, "MemTotal:       64 GB\nMemFree:  1 kB\nMemAvailable:   41943040 kB\n");
  auto figures = [&] {
    const RamFigures f = total_ram(mi, v2, v1);
    return std::make_pair(f.total.value_or(-1), f.free.value_or(-1));
  };
  const long long G = 1LL << 30;
  EXPECT_EQ(figures(), std::make_pair(64 * G, 40 * G));
  // The first hierarchy's "no limit" figure is no limit; a real one lowers both.
  write(d / "v1" / "memory.limit_in_bytes", "9223372036854771712\n");
  write(d / "v1" / "memory.usage_in_bytes", "1000\n");
  EXPECT_EQ(figures(), std::make_pair(64 * G, 40 * G));
  write(d / "v1" / "memory.limit_in_bytes", std::to_string(8 * G));
  EXPECT_EQ(figures(), std::make_pair(8 * G, 8 * G - 1000));
  // The unified hierarchy's file wins as soon as it exists, even as "max".
  write(d / "v2" / "memory.max", "max\n");
  write(d / "v2" / "memory.current", "5\n");
  EXPECT_EQ(figures(), std::make_pair(64 * G, 40 * G));
  write(d / "v2" / "memory.max", std::to_string(4 * G));
  write(d / "v2" / "memory.current", std::to_string(5 * G));
  EXPECT_EQ(figures(), std::make_pair(4 * G, 0LL));
  // Without the kernel's report the processor's page counts stand in.
  const RamFigures none =
      total_ram((d / "missing").string(), (d / "no2").string(), (d / "no1").string());
  EXPECT_TRUE(none.total.has_value() && *none.total > 0);
  fs::remove_all(d);
}

}  // namespace
}  // namespace velmora
