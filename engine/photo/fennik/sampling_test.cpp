// The draws through the host's generator and the two-view judgement that depends on them.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "base/errors.hpp"
#include "photo/fennik/sampling.hpp"
#include "photo/fennik/two_view.hpp"

using namespace velmora;
using namespace velmora::fennik;

namespace {

// A generator that gives back `out` (or 0, 1, ... when empty) and counts its calls.
struct Stub {
  std::vector<std::int64_t> out;
  int calls = 0;
  std::int64_t last_n = -1, last_size = -1;
  Choice choice() {
    return [this](std::int64_t n, std::int64_t size) {
      ++calls, last_n = n, last_size = size;
      if (!out.empty()) return out;
      std::vector<std::int64_t> v;
      for (std::int64_t i = 0; i < size; ++i) v.push_back(i);
      return v;
    };
  }
};

}  // namespace

TEST(Sampling, DrawsAtMostTheCapAndChecksTheIndices) {
  Stub s;
  EXPECT_EQ(draw_sample(s.choice(), 3, 3000).size(), 3u);
  EXPECT_EQ(s.last_size, 3);
  EXPECT_EQ(draw_sample(s.choice(), 9000, 3000).size(), 3000u);
  EXPECT_EQ(s.last_n, 9000);
  for (std::int64_t bad : {-1, 5}) {
    Stub b{{0, bad}};
    EXPECT_THROW(draw_sample(b.choice(), 5, 10), IndexError) << bad;
  }
  EXPECT_THROW(draw_sample(Choice(), 5, 10), RuntimeError);
}

TEST(Sampling, TwoViewJudgementDrawsOnlyForALargeEnoughModel) {
  const std::vector<Track> tr2(2, Track{{0, 0}, {1, 0}});
  const Points3 X2 = Points3::Zero(2, 3);
  Points3 C(2, 3);
  C << 0, 0, 100, 50, 0, 100;
  const std::vector<double> f(2, 1000.0);
  const std::vector<Track> tb(60, Track{{0, 0}, {1, 0}});
  Points3 pts = Points3::Zero(60, 3);
  for (int i = 0; i < 60; ++i) pts(i, 0) = i;

  Stub s;
  // Too small a model, or no candidate: nothing accepted, nothing drawn, no generator needed.
  EXPECT_EQ(judge_two_view(tr2, X2, tb, pts.topRows(49), C, f, s.choice()), Mask(2, 0));
  EXPECT_TRUE(judge_two_view({}, Points3(0, 3), tb, pts, C, f, Choice()).empty());
  EXPECT_EQ(s.calls, 0);
  EXPECT_EQ(judge_two_view(tr2, X2, tb, pts, C, f, s.choice()),
            two_view_keep(tr2, X2, tb, pts, C, f, draw_sample(s.choice(), 60, 5000)));
  EXPECT_EQ(s.calls, 2);
  EXPECT_EQ(s.last_size, 60);
  Stub bad{{60}};
  EXPECT_THROW(judge_two_view(tr2, X2, tb, pts, C, f, bad.choice()), IndexError);
  EXPECT_THROW(judge_two_view(tr2, X2, tb, pts, C, f, Choice()), RuntimeError);
}
