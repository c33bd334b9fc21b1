// The accumulator's reference surface: refused unless its grids have the accumulator's
// shape, kept as given otherwise.
#include "dense/valtor/idw.hpp"

#include <gtest/gtest.h>

#include <string>

#include "base/errors.hpp"

namespace velmora::valtor {
namespace {

// Each row goes to a fresh accumulator, which must either store the reference or throw ValueError
// with exactly the row's message. The flags with_ss and cap_grid decide which grids count: an
// empty support or cap is refused only when its flag is set.
TEST(ValtorIdw, AReferenceMustHaveTheGridsShape) {
  const cv::Mat z(3, 4, CV_32F, cv::Scalar(1.0f)), wide(3, 5, CV_32F, cv::Scalar(1.0f));
  const cv::Mat s(3, 4, CV_8U, cv::Scalar(1)), tall(4, 4, CV_8U, cv::Scalar(1)), none;
  const struct {
    cv::Mat zs, ss, cap;
    bool with_ss, cap_grid;
    const char* error;  // none: taken
  } cases[] = {
      {z, none, none, false, false, nullptr},
      {z, s, z, true, true, nullptr},
      {wide, none, none, false, false, "ref: zs must have the grid's shape (H, W)"},
      {cv::Mat(3, 4, CV_32FC2), none, none, false, false, "ref: zs must have the grid's shape (H, W)"},
      {z, tall, none, true, false, "ref: ss must have the grid's shape (H, W)"},
      {z, none, none, true, false, "ref: ss must have the grid's shape (H, W)"},  // an empty support given
      {z, s, wide, true, true, "ref: cap must be a number or a grid of shape (H, W)"},
      {z, none, none, false, true, "ref: cap must be a number or a grid of shape (H, W)"},
  };
  for (const auto& k : cases) {
    // W = 4 and H = 3 here, while cv::Mat takes rows first, so the 3 x 4 grids above are the ones
    // that fit.
    Idw acc(0, 3, 4, 3, 1, 0);
    IdwRef r;
    r.zs = k.zs, r.ss = k.ss, r.cap = k.cap, r.cap_value = 2.5;
    if (!k.error) {
      acc.set_ref(r, k.with_ss, k.cap_grid);
      ASSERT_TRUE(acc.ref);
      EXPECT_EQ(acc.ref->cap_value, 2.5);
      EXPECT_EQ(acc.ref->ss.empty(), !k.with_ss);
      continue;
    }
    try {
      acc.set_ref(r, k.with_ss, k.cap_grid);
      // Reached only when set_ref did not throw, so a bad row that is accepted fails the test
      // instead of slipping through.
      ADD_FAILURE() << k.error;
    } catch (const ValueError& e) {
      EXPECT_EQ(std::string(e.what()), k.error);
      // A refused reference must leave the accumulator without one.
      EXPECT_FALSE(acc.ref);
    }
  }
}

}  // namespace
}  // namespace velmora::valtor
