#include <gtest/gtest.h>

#include <cmath>

#include "photo/radiometry/sampling.hpp"
#include "photo/radiometry/solve.hpp"

namespace velmora::radiometry {
namespace {

// A block of a smooth procedural ground texture seen through known channel gains.
Item block(long long r0, long long c0, int h, int w, const double gain[3],
           float value_scale = 1.0f) {
  Item it;
  it.r0 = r0;
  it.c0 = c0;
  it.rgb = cv::Mat(h, w, CV_32FC3);
  it.ok = cv::Mat(h, w, CV_8U, cv::Scalar(1));
  it.rr = cv::Mat(h, w, CV_32F, cv::Scalar(0));
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const double gx = (double)(x + c0), gy = (double)(y + r0);
      const double L[3] = {100 + 40 * std::sin(gx / 7) * std::cos(gy / 5),
                           120 + 30 * std::sin(gx / 3 + gy / 11),
                           90 + 50 * std::cos(gx / 13 - gy / 4)};
      for (int c = 0; c < 3; ++c)
        it.rgb.ptr<float>(y)[3 * x + c] = (float)(L[c] / gain[c]) * value_scale;
    }
  return it;
}

TEST(RadiometrySampling, DrawIsConsumedByAPairThatIsThenDropped) {
  const double one[3] = {1, 1, 1};
  Items items;
  items.push_back(block(0, 0, 30, 30, one, 0.05f));  // every colour too dark: no good pair
  items.push_back(block(0, 0, 30, 30, one, 0.05f));
  items.push_back(block(0, 0, 30, 30, one));
  const Boxes bx = boxes(items);
  int draws = 0;
  PairSampler s(items, bx, 3, 500, [&](long long n, long long k) {
    ++draws;
    std::vector<long long> v((size_t)k);
    for (long long t = 0; t < k; ++t) v[(size_t)t] = t * (n / k);
    return v;
  });
  // pairs (0, 1) and (0, 2) draw and give nothing good; (1, 2) too: nothing is yielded
  EXPECT_FALSE(s.next().has_value());
  EXPECT_EQ(draws, 3);
}

TEST(RadiometrySolve, RecoversGainsAndIsRepeatable) {
  const double g[4][3] = {{1.0, 1.0, 1.0}, {1.2, 0.9, 1.05}, {0.85, 1.1, 0.95}, {1.1, 1.15, 0.9}};
  Items items;
  for (int k = 0; k < 4; ++k) items.push_back(block(0, 40LL * k, 60, 80, g[k]));
  items.push_back(std::nullopt);
  Settings s;
  SolveOptions o;
  o.fit_gamma = false;
  o.fit_vignette = false;
  const auto r = solve(items, 5, o, s);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->pairs, 3);  // neighbours share 40 columns, blocks two apart none
  EXPECT_EQ(r->used, 4);
  for (int c = 0; c < 3; ++c) {
    // gains come back up to one factor per channel
    const double f = r->gain[c] / g[0][c];
    for (int k = 1; k < 4; ++k)
      EXPECT_NEAR(r->gain[3 * k + c] / g[k][c] / f, 1.0, 1e-3) << k << " " << c;
    EXPECT_EQ(r->gain[12 + c], 1.0);
  }
  EXPECT_LT(r->after, 1e-3);
  const auto again = solve(items, 5, o, s);
  EXPECT_EQ(again->gain, r->gain);
  EXPECT_EQ(again->after, r->after);
}

}  // namespace
}  // namespace velmora::radiometry
