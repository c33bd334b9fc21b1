#include "photo/lumarch/image_cache.hpp"

#include <gtest/gtest.h>

#include <opencv2/imgcodecs.hpp>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <thread>
#include <vector>

#include "base/scratch_dir_test.hpp"

namespace velmora::lumarch {
namespace {

std::vector<int> keys(const ByteLru<int>& s) {
  std::vector<int> out;
  s.each([&](int k, int) { out.push_back(k); });
  return out;
}

TEST(ByteLru, EvictsTheOldestButNeverTheTwoNewest) {
  ByteLru<int> s(250);
  EXPECT_TRUE(s.put(0, 10, 100).empty());
  EXPECT_TRUE(s.put(1, 11, 100).empty());
  const auto dropped = s.put(2, 12, 100);
  ASSERT_EQ(dropped, std::vector<int>{10});
  EXPECT_EQ(keys(s), (std::vector<int>{1, 2}));
  EXPECT_EQ(s.bytes(), 200);
  // A single entry heavier than the whole budget stays, with the one before it.
  s.set_budget(1);
  EXPECT_EQ(s.put(3, 13, 1000), std::vector<int>{11});
  EXPECT_EQ(keys(s), (std::vector<int>{2, 3}));
  EXPECT_EQ(s.bytes(), 1100);
}

TEST(ByteLru, RankedPutDropsTheGreatestRankTheNewOneIncluded) {
  ByteLru<int> s(300);
  auto rank = [](int k) { return k == 5 ? 0 : k % 10; };
  for (int k : {3, 1, 4}) EXPECT_TRUE(s.put_ranked(k, k, 100, rank).empty());
  EXPECT_EQ(s.put_ranked(2, 2, 100, rank), std::vector<int>{4});
  // The newcomer itself goes when it is wanted latest.
  EXPECT_EQ(s.put_ranked(9, 9, 100, rank), std::vector<int>{9});
  // Equal ranks: the oldest goes (13 ranks as 3).
  EXPECT_EQ(s.put_ranked(13, 13, 100, rank), std::vector<int>{3});
  EXPECT_EQ(keys(s), (std::vector<int>{1, 2, 13}));
  // Nothing heavier than the budget is kept, however soon it is wanted.
  EXPECT_EQ(s.put_ranked(5, 5, 1000, rank), (std::vector<int>{13, 2, 1, 5}));
  EXPECT_EQ(s.bytes(), 0);
}

TEST(ByteLru, RefreshAndTouchMoveToTheRecentEnd) {
  ByteLru<int> s(1000);
  for (int k = 0; k < 4; ++k) s.put(k, k, 1);
  EXPECT_EQ(*s.touch(1), 1);
  EXPECT_EQ(s.touch(9), nullptr);
  EXPECT_EQ(s.refresh({3, 7, 0, 8}), (std::vector<int>{7, 8}));
  EXPECT_EQ(keys(s), (std::vector<int>{2, 1, 3, 0}));
  // A stored key keeps its value, its place and its weight.
  s.put(2, 99, 500);
  EXPECT_EQ(*s.touch(2), 2);
  EXPECT_EQ(s.bytes(), 4);
}

// Photographs of plain colours, each of its own, written once into a temporary folder.
PhotoSet photo_set(int n) {
  static const velmora::ScratchDir scratch("velmora_image_cache_test");
  const std::filesystem::path& dir = scratch.path;
  PhotoSet ps;
  for (int i = 0; i < n; ++i) {
    const std::string p = (dir / ("p" + std::to_string(i) + ".png")).string();
    if (!std::filesystem::exists(p))
      cv::imwrite(p, cv::Mat(48, 64, CV_8UC3, cv::Scalar(10 * i, 200 - 10 * i, 77)));
    ps.paths.push_back(p);
    ps.cam_z.push_back(50);
    ps.f.push_back(1000);
    ps.cx.push_back(32);
    ps.cy.push_back(24);
  }
  ps.full_width = [](size_t) { return 64.0; };
  return ps;
}

int blue(const Decoded& d) { return d.img.empty() ? -1 : d.img.at<cv::Vec3b>(0, 0)[0]; }

TEST(ImageCache, EachPhotographIsDecodedOnceWhateverAsksForIt) {
  // Threads asking at once for the same photographs (the neighbouring tiles of a pool),
  // through get, prefetch and the background decoders, share one decode of each.
  ImageCache c(photo_set(6), 0.01, 1LL << 30, 3);
  c.ahead({5, 4});
  std::vector<std::thread> ts;
  std::vector<int> seen(8 * 6, -2);
  for (int t = 0; t < 8; ++t)
    ts.emplace_back([&, t] {
      if (t % 2) c.prefetch({0, 1, 2, 3, 4, 5});
      for (int i = 0; i < 6; ++i) seen[(size_t)(t * 6 + i)] = blue(c.get((i + t) % 6));
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(c.decoded_count(), 6);
  for (int t = 0; t < 8; ++t)
    for (int i = 0; i < 6; ++i) EXPECT_EQ(seen[(size_t)(t * 6 + i)], 10 * ((i + t) % 6));
  EXPECT_EQ(c.stored().size(), 6u);
}

TEST(ImageCache, DroppedBackgroundDecodesAreMadeByWhoeverAsks) {
  ImageCache c(photo_set(40), 0.01, 1LL << 30, 1);
  c.ahead([] {
    std::vector<int> v;
    for (int i = 0; i < 40; ++i) v.push_back(i);
    return v;
  }());
  c.stop_ahead();
  for (int i = 39; i >= 0; --i) EXPECT_EQ(blue(c.get(i)), std::min(10 * i, 255)) << i;
  EXPECT_EQ(c.decoded_count(), 40);
  c.prefetch({0, 1, 2});
  EXPECT_EQ(c.decoded_count(), 40);
  // An evicted photograph is decoded anew (the two newest are always kept).
  ImageCache small(photo_set(3), 0.01, 1, 2);
  for (int i : {0, 1, 2, 0, 2}) small.get(i);
  EXPECT_EQ(small.decoded_count(), 4);
}

// Decodes for a walk of tiles, each taken as the renderer takes it (its photographs
// prefetched, then got in index order), in a store of `fit` photographs; with the walk
// planned or not.
long long walk_decodes(const std::vector<std::vector<int>>& walk, int fit, bool planned) {
  const long long one = 64 * 48 * 3;
  ImageCache c(photo_set(6), 0.01, fit * one, 2);
  if (planned) c.plan(walk);
  for (size_t k = 0; k < walk.size(); ++k) {
    c.begin_use(k);
    c.prefetch(walk[k]);
    for (int i : walk[k]) EXPECT_EQ(blue(c.get(i)), 10 * i);
    c.end_use(k);
    EXPECT_LE(c.bytes(), fit * one);
  }
  return c.decoded_count();
}

TEST(ImageCache, APlannedWalkKeepsWhatIsWantedSoonest) {
  struct Case {
    std::vector<std::vector<int>> walk;
    int fit;
    long long lru, planned;
  };
  const Case cases[] = {
      // A row, a tile off it, the row again: the least recently used rule drops part of
      // the row for the one photograph never wanted again; the plan decodes each once.
      {{{0, 1, 2}, {3}, {0, 1, 2}}, 3, 5, 4},
      // Tiles wanting more than the store holds: the least recently used rule decodes
      // everything on every tile; the plan keeps the first three and decodes only the
      // last one anew on each tile.
      {{{0, 1, 2, 3}, {0, 1, 2, 3}}, 3, 12, 6},
      // Shifting windows, as neighbouring tiles along a row.
      {{{0, 1, 2}, {1, 2, 3}, {2, 3, 4}, {0, 3, 4}, {0, 1, 5}}, 3, 8, 7},
  };
  for (const Case& t : cases) {
    EXPECT_EQ(walk_decodes(t.walk, t.fit, false), t.lru) << t.walk.size();
    EXPECT_EQ(walk_decodes(t.walk, t.fit, true), t.planned) << t.walk.size();
  }
}

TEST(ImageCache, APlannedStoreDecodesNothingAheadThatItWouldDrop) {
  const long long one = 64 * 48 * 3;
  ImageCache c(photo_set(6), 0.01, 3 * one, 2);
  c.plan({{0, 1, 2}, {0, 1, 2}, {4, 5}});
  c.begin_use(0);
  c.prefetch({0, 1, 2});
  // Wanted two tiles on, behind a full store of photographs wanted on the next tile.
  c.prefetch({4, 5});
  c.ahead({4, 5});
  c.stop_ahead();
  EXPECT_EQ(c.decoded_count(), 3);
  c.end_use(0);
  c.begin_use(1);
  for (int i : {0, 1, 2}) c.get(i);
  c.end_use(1);
  // Once nothing before them is wanted, they are decoded and kept.
  c.prefetch({4, 5});
  EXPECT_EQ(c.decoded_count(), 5);
  std::vector<int> held;
  for (const auto& [k, _] : c.stored()) held.push_back(k);
  std::sort(held.begin(), held.end());
  EXPECT_EQ(held, (std::vector<int>{2, 4, 5}));
}

}  // namespace
}  // namespace velmora::lumarch
