#include "photo/lumarch/image_cache.hpp"

#include <gtest/gtest.h>

#include <opencv2/imgcodecs.hpp>
#include <unistd.h>

#include <filesystem>
#include <thread>
#include <vector>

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
  static const std::filesystem::path dir = [] {
    auto d = std::filesystem::temp_directory_path() /
             ("velmora_image_cache_test_" + std::to_string(::getpid()));
    std::filesystem::create_directories(d);
    return d;
  }();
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

}  // namespace
}  // namespace velmora::lumarch
