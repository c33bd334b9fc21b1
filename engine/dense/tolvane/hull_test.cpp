/*
 * Checks that the option checks accept positive values down to 1 and throw ValueError for zero or
 * negative ones, for the two long sides and for the mask window.
 */
#include <gtest/gtest.h>

#include <tuple>

#include "base/errors.hpp"
#include "dense/tolvane/hull_run.hpp"

namespace velmora::tolvane {
namespace {

TEST(TolvaneHullOptions, LongSidesAndWindowMustBePositive) {
  // The rows include a single bad side, so neither size can be skipped by Check.
  for (auto [size, tex, ok] : {std::tuple{1600LL, 3200LL, true}, {1, 1, true}, {0, 3200, false},
                                {1600, 0, false}, {-5, -5, false}}) {
    HullOptions o;
    o.size = size;
    o.tex_size = tex;
    if (ok)
      EXPECT_NO_THROW(o.Check()) << size << " " << tex;
    else
      EXPECT_THROW(o.Check(), ValueError) << size << " " << tex;
  }
  for (int win : {1, 9}) {
    MaskOptions m;
    m.win = win;
    EXPECT_NO_THROW(m.Check());
  }
  for (int win : {0, -3}) {
    MaskOptions m;
    m.win = win;
    EXPECT_THROW(m.Check(), ValueError);
  }
}

}  // namespace
}  // namespace velmora::tolvane
