#include <gtest/gtest.h>

#include "base/errors.hpp"
#include "dense/tolvane/hull_run.hpp"

namespace velmora::tolvane {
namespace {

TEST(TolvaneHullOptions, LongSidesAndWindowMustBePositive) {
  EXPECT_NO_THROW(HullOptions{}.Check());
  EXPECT_NO_THROW((HullOptions{.size = 1, .tex_size = 1}.Check()));
  for (auto [size, tex] : {std::pair{0LL, 3200LL}, {1600, 0}, {-5, -5}}) {
    HullOptions o;
    o.size = size;
    o.tex_size = tex;
    EXPECT_THROW(o.Check(), ValueError) << size << " " << tex;
  }
  EXPECT_NO_THROW((MaskOptions{.win = 1}.Check()));
  EXPECT_THROW((MaskOptions{.win = 0}.Check()), ValueError);
  EXPECT_THROW((MaskOptions{.win = -3}.Check()), ValueError);
}

}  // namespace
}  // namespace velmora::tolvane
