/*
 * Pins the statistics functions to values printed by numpy and Python, so a change in the last bit
 * of a result fails here. Most tests walk a table of cases: each input is run as float64 and again
 * as a float32 copy, and every result goes through one exact comparison that also accepts NaN for
 * NaN. Rounding cases compare the sign bit too. No tolerance is used, because agreement to the bit
 * is the promise being tested.
 */
#include "base/stats.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>

#include "base/errors.hpp"

using namespace velmora;

namespace {
const double kInf = std::numeric_limits<double>::infinity();
const double kNan = std::numeric_limits<double>::quiet_NaN();

// Exact equality, NaN equal to NaN.
void expect_same(double got, double want, const std::string& what) {
  // NaN compares unequal to itself, so EXPECT_EQ would fail even on a correct NaN result.
  if (std::isnan(want))
    EXPECT_TRUE(std::isnan(got)) << what << " got " << got;
  else
    EXPECT_EQ(got, want) << what;
}
}  // namespace

// Expected values printed by numpy 2.4 (np.median on float64 and float32 arrays).
TEST(Stats, MedianMatchesNumpy) {
  // The f32 column holds the float result widened to double, which is why the float median of 0.3
  // and 0.5 reads 0.4000000059604645 and not 0.4.
  struct Case {
    std::vector<double> v;
    double f64, f32;
  } cases[] = {
      {{3, 1, 2}, 2.0, 2.0},
      {{4, 1, 3, 2}, 2.5, 2.5},
      {{1e308, 1e308}, kInf, kInf},
      {{-kInf, kInf}, kNan, kNan},
      {{1.0, kInf}, kInf, kInf},
      {{5.0}, 5.0, 5.0},
      {{0.1, 0.7, 0.3, 0.9, 0.5, 0.2}, 0.4, 0.4000000059604645},
      {{1.0, kNan, 3.0}, kNan, kNan},
      {{}, kNan, kNan},
  };
  for (const Case& c : cases) {
    // Narrowing happens before the call, so the float overload sees rounded inputs; 1e308 is past
    // float's range and is already infinite here.
    std::vector<float> f(c.v.begin(), c.v.end());
    expect_same(median(c.v), c.f64, "f64");
    expect_same(median(f), c.f32, "f32");
  }
}

// np.percentile(v, q) with a Python float q, for float64 and float32 arrays, and with the
// list of q for a float32 array (float64 results).
TEST(Stats, PercentileMatchesNumpy) {
  // Each expected vector below has nine entries in this order. For {1, 2, 3, 4}, q = 33.3 lands at
  // position 0.333 * 3 = 0.999, hence about 1.999.
  const std::vector<double> qs = {0, 10, 25, 33.3, 50, 75, 90, 99.9, 100};
  struct Case {
    std::vector<double> v;
    std::vector<double> f64, f32, f32_list;
  } cases[] = {
      {{1, 2, 3, 4},
       {1.0, 1.3, 1.75, 1.9989999999999999, 2.5, 3.25, 3.7, 3.9970000000000003, 4.0},
       {1.0, 1.2999999523162842, 1.75, 1.9989999532699585, 2.5, 3.25, 3.700000047683716,
        3.996999979019165, 4.0},
       {1.0, 1.3, 1.75, 1.9989999999999999, 2.5, 3.25, 3.7, 3.9970000000000003, 4.0}},
      {{0.1, 0.7, 0.3, 0.9, 0.5, 0.2},
       {0.1, 0.15000000000000002, 0.225, 0.26649999999999996, 0.4, 0.6499999999999999, 0.8,
        0.8990000000000002, 0.9},
       {0.10000000149011612, 0.15000000596046448, 0.22500000894069672, 0.26649999618530273,
        0.4000000059604645, 0.6499999761581421, 0.7999999523162842, 0.8989999890327454,
        0.8999999761581421},
       {0.10000000149011612, 0.15000000223517418, 0.22500000521540642, 0.2665000089257955,
        0.4000000059604645, 0.6499999910593033, 0.7999999821186066, 0.898999976217747,
        0.8999999761581421}},
      // numpy's interpolation turns an infinite neighbour with weight 0 into NaN
      {{1.0, kInf},
       {kNan, kInf, kInf, kInf, kNan, kNan, kNan, kNan, kNan},
       {kNan, kInf, kInf, kInf, kNan, kNan, kNan, kNan, kNan},
       {kNan, kInf, kInf, kInf, kNan, kNan, kNan, kNan, kNan}},
      {{7.5},
       std::vector<double>(9, 7.5),
       std::vector<double>(9, 7.5),
       std::vector<double>(9, 7.5)},
  };
  for (const Case& c : cases) {
    std::vector<float> f(c.v.begin(), c.v.end());
    std::vector<double> many = percentile(c.v, qs);
    std::vector<double> many32 = percentile(std::span<const float>(f), qs);
    // The single-q and many-q float overloads have separate expectations, since the first computes
    // in float32 and the second returns float64: q = 10 on {1, 2, 3, 4} gives 1.2999999523162842
    // against 1.3.
    for (size_t i = 0; i < qs.size(); ++i) {
      std::string what = "q=" + std::to_string(qs[i]);
      expect_same(percentile(c.v, qs[i]), c.f64[i], what + " f64");
      expect_same(percentile(f, qs[i]), c.f32[i], what + " f32");
      expect_same(many[i], c.f64[i], what + " f64 list");
      expect_same(many32[i], c.f32_list[i], what + " f32 list");
    }
  }
  // q = 0 would pick the smallest value, 1, so this shows that a NaN anywhere decides the result.
  EXPECT_TRUE(std::isnan(percentile(std::vector<double>{1, kNan}, 0)));
}

TEST(Stats, PercentileErrors) {
  std::vector<double> v = {1, 2};
  // NaN is neither below 0 nor above 100, so a range check written as two plain comparisons would
  // let it through.
  for (double q : {-0.1, 100.5, kNan}) {
    try {
      percentile(v, q);
      // Without this a call that throws nothing would pass unnoticed.
      ADD_FAILURE() << q;
    } catch (const ValueError& e) {
      EXPECT_STREQ(e.what(), "Percentiles must be in the range [0, 100]");
    }
  }
  EXPECT_THROW(percentile(std::vector<double>{}, 50), IndexError);
}

// Python 3.11's round().
TEST(Stats, RoundMatchesPython) {
  // The double nearest 2.675 lies just below it, so two places give 2.67; 0.125 is exact, a true
  // tie, and goes to the even 0.12.
  struct Case {
    double x;
    int nd;
    double want;
  } cases[] = {
      {2.675, 2, 2.67},     {0.125, 2, 0.12},      {0.375, 2, 0.38},        {-0.001, 2, -0.0},
      {25.0, -1, 20.0},     {35.0, -1, 40.0},      {-45.0, -1, -40.0},      {1234.5678, -2, 1200.0},
      {5e-324, 323, 0.0},   {1e-323, 323, 1e-323}, {123.456, 400, 123.456}, {9.995, 2, 9.99},
      {1e300, -300, 1e300}, {34.6, -1, 30.0},      {35.0000001, -1, 40.0},  {-4.0, -1, -0.0},
      {0.5, 0, 0.0},        {1.5, 0, 2.0},         {1e-320, 2, 0.0},
  };
  for (const Case& c : cases) {
    double got = round_half_even(c.x, c.nd);
    EXPECT_EQ(got, c.want) << c.x << " " << c.nd;
    // EXPECT_EQ holds 0.0 and -0.0 equal, so the sign of results such as round(-0.001, 2) needs
    // its own check.
    EXPECT_EQ(std::signbit(got), std::signbit(c.want)) << c.x << " " << c.nd;
  }
  // To the nearest 1e308 this would be 2e308, beyond the largest double.
  EXPECT_THROW(round_half_even(1.7976931348623157e308, -308), std::overflow_error);
  EXPECT_TRUE(std::isnan(round_half_even(kNan, 2)));

  // The last value is 2^52 + 1, where doubles are 1 apart: adding 0.5 and taking the floor would
  // give 4503599627370498.
  const std::pair<double, long long> ints[] = {{0.5, 0},
                                               {1.5, 2},
                                               {2.5, 2},
                                               {-2.5, -2},
                                               {-0.4, 0},
                                               {3.7, 4},
                                               {4503599627370497.0, 4503599627370497}};
  for (auto [x, want] : ints) EXPECT_EQ(round_half_even_int(x), want) << x;
  EXPECT_THROW(round_half_even_int(kNan), ValueError);
  EXPECT_THROW(round_half_even_int(kInf), std::overflow_error);
  // 1e19 is finite but above the long long maximum of about 9.22e18.
  EXPECT_THROW(round_half_even_int(1e19), std::overflow_error);
  EXPECT_EQ(std::signbit(round_half_even(-0.4)), true);
  EXPECT_EQ(round_half_even(-2.5), -2.0);
}
