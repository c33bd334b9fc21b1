#include "photo/brasken/heading.hpp"

#include <gtest/gtest.h>

#include <random>

namespace velmora::brasken {
namespace {

// `lines` lines of `per` photos, 30 m apart across and 20 m along; pairs within 45 m.
// Each pair shows the turn between its two records (their heading errors, about the
// vertical) with a scatter of `noise_deg`.
std::vector<HeadingPair> block(int lines, int per, const std::vector<double>& err,
                               double noise_deg, unsigned seed = 3) {
  std::mt19937 gen(seed);
  std::normal_distribution<double> nd(0.0, noise_deg);
  std::vector<HeadingPair> out;
  const int n = lines * per;
  for (int i = 0; i < n; ++i)
    for (int j = i + 1; j < n; ++j) {
      const double dx = 30.0 * (i / per - j / per), dy = 20.0 * (i % per - j % per);
      if (std::hypot(dx, dy) > 45.0) continue;
      out.push_back({i, j, vertical_turn(err[(size_t)j] - err[(size_t)i] + nd(gen)), 100});
    }
  return out;
}

TEST(HeadingCheck, FindsWhatIsOffAndLeavesTheRest) {
  struct Case {
    const char* what;
    std::vector<int> wrong;
    double deg;
  };
  // No fault; the middle line and the first line flown off by half a turn; three single
  // photos a quarter turn off. Three lines of five.
  const Case cases[] = {{"none", {}, 0.0},
                        {"inner line", {5, 6, 7, 8, 9}, 180.0},
                        {"first line", {0, 1, 2, 3, 4}, 180.0},
                        {"singles", {1, 7, 13}, 90.0}};
  for (const Case& c : cases) {
    std::vector<double> err(15, 0.0);
    for (int i : c.wrong) err[(size_t)i] = c.deg;
    const HeadingCheck h = check_headings(15, block(3, 5, err, 2.0), 24.0);
    EXPECT_TRUE(h.unresolved.empty()) << c.what;
    ASSERT_EQ(h.turns.size(), c.wrong.size()) << c.what;
    for (size_t k = 0; k < h.turns.size(); ++k) {
      const HeadingTurn& t = h.turns[k];
      EXPECT_EQ(t.photo, c.wrong[k]) << c.what;
      // The turned record agrees with the truth again.
      EXPECT_LT(turn_deg(t.T * vertical_turn(err[(size_t)t.photo])), 3.0) << c.what;
      EXPECT_GE(t.pairs, 1) << c.what;
    }
  }
}

TEST(HeadingCheck, TooFewAgreeingPairsDecideNothing) {
  // A photo joined by two pairs only: it keeps its record (and is named), however well
  // the two agree.
  std::vector<HeadingPair> p = block(2, 4, std::vector<double>(8, 0.0), 0.0);
  p.push_back({0, 8, vertical_turn(90.0), 200});
  p.push_back({1, 8, vertical_turn(90.0), 200});
  HeadingCheck h = check_headings(9, p, 24.0);
  EXPECT_TRUE(h.turns.empty());
  EXPECT_EQ(h.unresolved, std::vector<long long>{8});
  // A third pair settles it.
  p.push_back({4, 8, vertical_turn(91.0), 200});
  h = check_headings(9, p, 24.0);
  ASSERT_EQ(h.turns.size(), 1u);
  EXPECT_EQ(h.turns[0].photo, 8);
  EXPECT_NEAR(vertical_deg(h.turns[0].T), -90.3, 0.5);
  // Two photos that agree with each other, tied to the block through one of them only.
  p = block(2, 4, std::vector<double>(8, 0.0), 0.0);
  p.push_back({8, 9, vertical_turn(0.0), 200});
  for (int i : {0, 1, 4}) p.push_back({i, 8, vertical_turn(90.0), 200});
  h = check_headings(10, p, 24.0);
  EXPECT_TRUE(h.turns.empty());
  EXPECT_EQ(h.unresolved, (std::vector<long long>{8, 9}));
}

}  // namespace
}  // namespace velmora::brasken
