// The LiDAR prior on a surface in memory: its fill inputs and its facts.
#include "dense/sorvil/lidar_prior.hpp"

#include <gtest/gtest.h>

#include "base/errors.hpp"

namespace velmora::sorvil {
namespace {

cv::Mat filled(float v) { return cv::Mat(2, 3, CV_32F, cv::Scalar(v)); }
cv::Mat ones() { return cv::Mat(2, 3, CV_8U, cv::Scalar(1)); }

TEST(SorvilLidarPrior, FillInputsPairEachMapWithItsOwnMaskAndViewInTheMapsOrder) {
  std::vector<std::pair<int, View>> views(3);
  views[0].first = 9;
  views[1].first = 4;
  views[2].first = 7;
  // The two masks differ in content, and the pointer checks below show that each input shares its
  // own mask's pixels instead of holding a copy.
  const cv::Mat m4 = ones(), m9 = ones() * 0;
  // The maps, masks and views list their keys in different orders (4 9, 9 4 5 and 9 4 7), so
  // pairing by position would fail; mask 5 and view 7 belong to no map and must yield no input.
  const auto in = fill_inputs({{4, filled(4)}, {9, filled(9)}}, {{9, m9}, {4, m4}, {5, ones()}}, views);
  ASSERT_EQ(in.size(), 2u);
  EXPECT_EQ(in[0].r, 4);
  EXPECT_EQ(in[0].view, &views[1].second);
  EXPECT_EQ(in[0].mask.data, m4.data);
  EXPECT_EQ(in[0].depth.at<float>(1, 2), 4.0f);
  EXPECT_EQ(in[1].r, 9);
  EXPECT_EQ(in[1].view, &views[0].second);
  EXPECT_EQ(in[1].mask.data, m9.data);
}

TEST(SorvilLidarPrior, AReferenceWithoutMaskOrViewIsAKeyErrorNamingIt) {
  std::vector<std::pair<int, View>> views(1);
  views[0].first = 2;
  // In the first case reference 2 has a view but no mask; in the second, reference 3 has neither,
  // since the one mask and the one view are both for 2.
  const struct {
    std::vector<std::pair<int, cv::Mat>> masks;
    int ref;
  } cases[] = {{{}, 2}, {{{2, ones()}}, 3}};
  for (const auto& k : cases) {
    try {
      fill_inputs({{k.ref, filled(1)}}, k.masks, views);
      ADD_FAILURE() << k.ref;
    } catch (const KeyError& e) {
      EXPECT_NE(std::string(e.what()).find(std::to_string(k.ref)), std::string::npos) << e.what();
    }
  }
  auto g = std::make_shared<skarrel::Surface>();
  g->info = Fact::object();
  g->info["cells"] = 12;
  std::shared_ptr<LidarPrior> p = surface_prior(g, skarrel::Settings{});
  EXPECT_EQ(p->info()["cells"], Fact(12));
  EXPECT_THROW(p->fill({3}, {{3, filled(1)}}, {{3, filled(1)}}, {}, views, Progress{}), KeyError);
}

}  // namespace
}  // namespace velmora::sorvil
