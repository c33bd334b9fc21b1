// Every input that once broke a fuzz target, replayed through the same entry in the
// ordinary build: each reader must answer or raise its own error.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "../../fuzz/las_fuzz.hpp"
#include "../../fuzz/meta_fuzz.hpp"
#include "../../fuzz/npz_fuzz.hpp"

namespace fs = std::filesystem;

TEST(FuzzRegressions, KeptInputsAreAnswered) {
  const fs::path dir = fs::path(VELMORA_TEST_DATA) / "fuzz-regressions";
  ASSERT_TRUE(fs::is_directory(dir)) << dir;
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    std::ifstream f(e.path(), std::ios::binary);
    std::vector<uint8_t> d((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    SCOPED_TRACE(name);
    if (name.rfind("meta-", 0) == 0)
      EXPECT_NO_THROW(velmora::fuzz::meta_one(d.data(), d.size()));
    else if (name.rfind("las-", 0) == 0)
      EXPECT_NO_THROW(velmora::fuzz::las_one(d.data(), d.size()));
    else if (name.rfind("npz-", 0) == 0)
      EXPECT_NO_THROW(velmora::fuzz::npz_one(d.data(), d.size()));
    else
      ADD_FAILURE() << "no target for " << name;
  }
}
