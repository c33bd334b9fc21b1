// The DSM from depth maps: lumarch's sparse surface as the engine's own step, and the depth
// images it takes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/errors.hpp"
#include "dense/valtor/dsm.hpp"

namespace velmora::valtor {
namespace {

// Points on a plane 2 m apart over 40 x 40 m.
lumarch::Points plane() {
  lumarch::Points X(21 * 21, 3);
  for (int i = 0; i < 21; ++i)
    for (int j = 0; j < 21; ++j) X.row(i * 21 + j) << 2.0 * j, 2.0 * i, 1.0;
  return X;
}

TEST(ValtorDsm, SparseSurfaceKeepsTheSupportRadiusBoundAtLoad) {
  lumarch::Settings now;
  now.SUPPORT_M = 0.01;  // a host's later assignment: not the default of build_dsm
  now.DSM_RES = 2.0;
  const DsmServices sv = engine_dsm_services(now);
  const lumarch::Dsm d = sv.build_default(plane());
  EXPECT_EQ(d.res, 2.0);
  // every cell centre lies within 15 m of a point
  EXPECT_EQ(cv::countNonZero(d.support), (int)d.support.total());
  EXPECT_EQ(cv::countNonZero(sv.build_unlimited(plane()).support), (int)d.support.total());
}

TEST(ValtorDsm, ImagesWithoutMaskPixelsAddNothingAndShapesMustAgree) {
  DsmRequest req;
  req.depth_res = 0.3;
  req.res = 1.0;
  const DsmServices sv = engine_dsm_services(lumarch::Settings{});
  DepthImage blank;
  blank.mask = cv::Mat::zeros(4, 4, CV_8U);
  blank.depth = cv::Mat::zeros(3, 5, CV_32F);  // never read
  const DsmResult r = build_dsm(plane(), {blank}, req, Settings{}, sv, {});
  EXPECT_EQ(r.sorvil_frac, 0.0);
  DepthImage bad = blank;
  bad.mask.at<std::uint8_t>(1, 1) = 1;
  std::vector<std::string> lines;
  EXPECT_THROW(build_dsm(plane(), {bad}, req, Settings{}, sv, [&](const std::string& s) { lines.push_back(s); }),
               ValueError);
  EXPECT_TRUE(lines.empty());
}

}  // namespace
}  // namespace velmora::valtor
