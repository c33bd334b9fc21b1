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

using K = PlainValue::Kind;

PlainValue leaf(K k, Fact v) {
  PlainValue p;
  p.kind = k;
  p.leaf = std::move(v);
  return p;
}
PlainValue other(K k, const char* type) {
  PlainValue p;
  p.kind = k;
  p.type = type;
  return p;
}
PlainValue dict(std::vector<std::pair<PlainValue, PlainValue>> e) {
  PlainValue p = other(K::Dict, "dict");
  p.entries = std::move(e);
  return p;
}
PlainValue list(std::vector<PlainValue> items) {
  PlainValue p = other(K::List, "tuple");
  p.items = std::move(items);
  return p;
}

TEST(SorvilDepthCache, CacheJsonWritesKeysAsJsonDoes) {
  const PlainValue v = dict({{leaf(K::None, nullptr), leaf(K::Int, 1)},
                             {leaf(K::Bool, true), leaf(K::Bool, false)},
                             {leaf(K::Float, 1.5), list({leaf(K::Text, "a"), leaf(K::Float, 0.25)})},
                             {leaf(K::Int, 7), dict({})},
                             {leaf(K::Text, "s"), leaf(K::None, nullptr)}});
  const Fact f = cache_json(v);
  EXPECT_EQ(f.dump(), R"({"null":1,"true":false,"1.5":["a",0.25],"7":{},"s":null})");
  EXPECT_EQ(cache_json(list({})).dump(), "[]");
}

TEST(SorvilDepthCache, CacheJsonRefusesWhatIsNotPlainData) {
  struct Case {
    PlainValue v;
    const char* message;
  };
  const std::vector<Case> cases = {
      {list({leaf(K::Int, 1), other(K::Other, "int64")}), "Object of type int64 is not JSON serializable"},
      {dict({{list({}), leaf(K::Int, 1)}}), "keys must be str, int, float, bool or None, not tuple"},
      {dict({{other(K::Other, "frozenset"), leaf(K::Int, 1)}}),
       "keys must be str, int, float, bool or None, not frozenset"},
      // The key of a later entry fails after the value of an earlier one.
      {dict({{leaf(K::Text, "a"), other(K::Other, "object")}, {list({}), leaf(K::Int, 1)}}),
       "Object of type object is not JSON serializable"},
  };
  for (const Case& c : cases) {
    try {
      cache_json(c.v);
      ADD_FAILURE() << c.message;
    } catch (const TypeError& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
}

// Masks pack the same bits whether laid out in one block or as rows of a larger grid, any
// non-zero byte a set bit, the first pixel in the high bit of the first byte.
TEST(SorvilDepthCache, PackedMaskBitsFollowThePixels) {
  cv::Mat big(9, 20, CV_8U);
  for (int y = 0; y < big.rows; ++y)
    for (int x = 0; x < big.cols; ++x) big.at<std::uint8_t>(y, x) = (std::uint8_t)((x * 7 + y * 3) % 5 == 0 ? 0 : (x * 37 + y) % 256);
  big.at<std::uint8_t>(0, 0) = 128;
  big.at<std::uint8_t>(1, 0) = 0;
  for (const cv::Mat& m : {big, big(cv::Rect(3, 1, 13, 7)), cv::Mat(big(cv::Rect(3, 1, 13, 7)).clone())}) {
    std::vector<std::uint8_t> want((m.total() + 7) / 8, 0);
    size_t k = 0;
    for (int y = 0; y < m.rows; ++y)
      for (int x = 0; x < m.cols; ++x, ++k)
        if (m.at<std::uint8_t>(y, x)) want[k / 8] |= (std::uint8_t)(1u << (7 - k % 8));
    EXPECT_EQ(pack_bits(m), want) << m.rows << "x" << m.cols << (m.isContinuous() ? "" : " rows of a grid");
  }
}

}  // namespace
}  // namespace velmora::sorvil
