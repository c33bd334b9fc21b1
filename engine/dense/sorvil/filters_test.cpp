// The camera of a reduced view.
#include "dense/sorvil/filters.hpp"

#include <gtest/gtest.h>

#include "base/errors.hpp"

namespace velmora::sorvil {
namespace {

// Checks camera and view reduction, and how fusion and the depth filters refuse maps of unlike
// size, on tiny images whose results can be worked out by hand. The tests share no state, so they
// can run in any order. Refusals are expected as ValueError, and two tests also compare the
// message text, so rewording it breaks them.
TEST(SorvilViewReduction, SizesFloorDivideAndThePrincipalPointFollowsPixelCentres) {
  const ReducedCamera c = ViewReduction(2).camera(641, 480, 1000.0, 900.0, 320.0, 239.5);
  EXPECT_EQ(c.w, 320);
  EXPECT_EQ(c.h, 240);
  EXPECT_DOUBLE_EQ(c.fx, 500.0);
  EXPECT_DOUBLE_EQ(c.fy, 450.0);
  // Pixel centres sit half a pixel in, so the expected value is (320 + 0.5) / 2 - 0.5 = 159.75,
  // not 320 / 2 = 160.
  EXPECT_DOUBLE_EQ(c.cx, 159.75);
  EXPECT_DOUBLE_EQ(c.cy, 119.5);
  // Python's floor division for negative factors and sizes.
  const struct {
    // The quotient q rounds down, not toward zero: 7 / -2 is -3.5 and must give -4, where plain
    // C++ division gives -3.
    long long n, f, q;
  } cases[] = {{7, -2, -4}, {-7, 2, -4}, {-7, -2, 3}, {6, -3, -2}, {0, 5, 0}};
  for (const auto& k : cases) EXPECT_EQ(ViewReduction(k.f).size(k.n), k.q) << k.n << " // " << k.f;
  EXPECT_THROW(ViewReduction(0), ValueError);
}

TEST(SorvilViewReduction, AReducedViewTakesTheReducedSizeAndRefusesAReleasedOne) {
  const ViewReduction red(2);
  const cv::Mat gray(5, 7, CV_16S, cv::Scalar(100)), tex(5, 7, CV_8U, cv::Scalar(1));
  // Width comes before height here, while cv::Mat takes rows first: 7 x 5 becomes 3 x 2 as both
  // odd sizes round down.
  const ReducedView v = reduce_view(red, 7, 5, 10, 10, 3, 2, &gray, &tex);
  EXPECT_EQ(v.cam.w, 3);
  EXPECT_EQ(v.cam.h, 2);
  EXPECT_EQ(v.gray.size(), cv::Size(3, 2));
  EXPECT_EQ(v.gray.type(), CV_16S);
  EXPECT_EQ(v.gray.at<std::int16_t>(1, 2), 100);
  EXPECT_EQ(v.tex_mask.size(), cv::Size(3, 2));
  EXPECT_TRUE(reduce_view(red, 7, 5, 10, 10, 3, 2, &gray, nullptr).tex_mask.empty());
  try {
    reduce_view(red, 7, 5, 10, 10, 3, 2, nullptr, &tex);
    FAIL();
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "a released view (gray is None) cannot be reduced");
  }
}

TEST(SorvilFuse, InputsMustShareOneSize) {
  FuseInput f;
  f.depth = cv::Mat(4, 6, CV_32F);
  f.mask = cv::Mat(4, 6, CV_8U);
  f.bgr = cv::Mat(4, 6, CV_8UC3);
  EXPECT_NO_THROW(check_fuse_input(f, "3"));
  const struct {
    const char* what;
    // A pointer to member lets one loop swap a different image in each case.
    cv::Mat FuseInput::*field;
    cv::Mat m;
  } bad[] = {{"grey colour", &FuseInput::bgr, cv::Mat(4, 6, CV_8U)},
             {"narrow colour", &FuseInput::bgr, cv::Mat(4, 5, CV_8UC3)},
             {"short depth", &FuseInput::depth, cv::Mat(3, 6, CV_32F)},
             {"narrow mask", &FuseInput::mask, cv::Mat(4, 5, CV_8U)}};
  for (const auto& k : bad) {
    // Assigning to a field of the copy only replaces that Mat header, so f stays valid for the
    // next case.
    FuseInput g = f;
    g.*k.field = k.m;
    try {
      check_fuse_input(g, "(1, 2)");
      ADD_FAILURE() << k.what;
    } catch (const ValueError& e) {
      // The grey image has the right size but one channel, and is expected to give the same
      // message as a wrong size.
      EXPECT_STREQ(e.what(), "view (1, 2): mask, depth and colour image must share one size") << k.what;
    }
  }
}

TEST(SorvilFilters, MapsOfDifferentShapesAreRefusedBeforeAnyWork) {
  const cv::Mat d(4, 6, CV_32F, cv::Scalar(2.0f)), c(4, 6, CV_32F, cv::Scalar(0.1f));
  const cv::Mat m(4, 6, CV_8U, cv::Scalar(1)), narrow(4, 5, CV_8U, cv::Scalar(1)), short_(3, 6, CV_8U, cv::Scalar(1));
  const cv::Mat narrow_cost(4, 5, CV_32F, cv::Scalar(0.1f));
  EXPECT_THROW(fill_holes(d, narrow, cv::Mat(), HoleParams{}), ValueError);
  EXPECT_THROW(fill_holes(d, short_, cv::Mat(), HoleParams{}), ValueError);
  EXPECT_THROW(holes_to_fill(d, narrow), ValueError);
  cv::Mat odd_rows(4, 6, CV_8U, cv::Scalar(0));
  odd_rows.row(1).setTo(1);
  odd_rows.row(3).setTo(1);
  EXPECT_FALSE(holes_to_fill(d, odd_rows));  // nothing on the half grid
  // Row 2 and column 4 are both even, so this single pixel lies on the half grid that rows 1 and 3
  // miss.
  odd_rows.at<std::uint8_t>(2, 4) = 1;
  EXPECT_TRUE(holes_to_fill(d, odd_rows));
  EXPECT_THROW(occluder_depth(d, narrow_cost, m, 0.5), ValueError);
  EXPECT_THROW(occluder_depth(d, c, short_, 0.5), ValueError);
  WaterGrid g;
  g.L = cv::Mat(2, 2, CV_32F, cv::Scalar(1.0f));
  cv::Mat Zo, So;
  EXPECT_THROW(water_dsm(0, 10, 1, d, narrow, g, Zo, So), ValueError);
  // The same maps with matching shapes go through; an empty mask is left unprocessed.
  EXPECT_EQ(occluder_depth(d, c, m, 0.5).at<float>(3, 5), 2.0f);
  EXPECT_FALSE(fill_holes(d, m * 0, cv::Mat(), HoleParams{}).processed);
  water_dsm(0, 10, 1, d, m, g, Zo, So);
  EXPECT_EQ(Zo.size(), d.size());
}

}  // namespace
}  // namespace velmora::sorvil
