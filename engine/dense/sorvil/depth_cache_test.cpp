// The source lists read back from a depth cache.
#include "dense/sorvil/depth_cache.hpp"

#include <gtest/gtest.h>

#include "base/errors.hpp"

namespace velmora::sorvil {
namespace {

TEST(SorvilDepthCache, CachedSourcesKeepTheirOrderAndTruncateFloats) {
  const Fact srcs = Fact::parse(R"({"12": [3, 4.9, -1.5], "2": [], "7": [0]})");
  const auto got = cached_sources(srcs);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].first, "12");
  EXPECT_EQ(got[0].second, (std::vector<long long>{3, 4, -1}));
  EXPECT_EQ(got[1].first, "2");
  EXPECT_TRUE(got[1].second.empty());
  EXPECT_EQ(got[2].second, (std::vector<long long>{0}));
  for (const char* bad : {"[1, 2]", "3", "null"})
    EXPECT_THROW(cached_sources(Fact::parse(bad)), ValueError) << bad;
}

}  // namespace
}  // namespace velmora::sorvil
