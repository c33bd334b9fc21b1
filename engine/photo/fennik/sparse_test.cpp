// Photographs of poor texture: which are extracted again, and how their pairs are matched
// again.
#include <gtest/gtest.h>

#include <random>

#include "photo/fennik/sparse.hpp"

using namespace velmora::fennik;

namespace {

// A nadir camera 80 m up at (x, y): 800 x 600 frame, focal 600 px (ground 107 x 80 m).
velmora::scene::Camera nadir(double x, double y) {
  velmora::scene::Camera c;
  c.width = 800;
  c.height = 600;
  c.K << 600, 0, 400, 0, 600, 300, 0, 0, 1;
  c.f = 600;
  // x right = east, y down = south, z along the view = down
  c.R << 1, 0, 0, 0, -1, 0, 0, 0, -1;
  c.C = Eigen::Vector3d(x, y, 80.0);
  return c;
}

// n keypoints spread uniformly over the frame.
ImageFeatures spread(int n, unsigned seed = 1) {
  std::mt19937 r(seed);
  std::uniform_real_distribution<float> u(0, 800), v(0, 600);
  ImageFeatures f;
  f.pts = cv::Mat(n, 2, CV_32F);
  f.des = cv::Mat(n, 128, CV_32F, cv::Scalar(0));
  for (int k = 0; k < n; ++k) f.pts.at<float>(k, 0) = u(r), f.pts.at<float>(k, 1) = v(r);
  f.present = true;
  return f;
}

MatchIdx rows(int n) {
  MatchIdx m(n, 2);
  for (int k = 0; k < n; ++k) m(k, 0) = m(k, 1) = k;
  return m;
}

}  // namespace

TEST(SparsePhotos, PromisedShareFollowsTheFootprints) {
  // 40 % of the frame's width apart: 60 % of each frame sees the other's ground
  EXPECT_NEAR(promised_share(nadir(0, 0), nadir(0.4 * 800 * 80 / 600.0, 0)), 0.6, 0.04);
  EXPECT_DOUBLE_EQ(promised_share(nadir(0, 0), nadir(500, 0)), 0.0);
  velmora::scene::Camera unknown = nadir(10, 0);
  unknown.width = 0;
  EXPECT_DOUBLE_EQ(promised_share(nadir(0, 0), unknown), 0.0);
  // keypoints of a's right 60 % only
  EXPECT_NEAR((double)keypoints_in_promise(nadir(0, 0), nadir(42.7, 0), spread(5000).pts) / 5000,
              0.6, 0.03);
}

TEST(SparsePhotos, OnlyFewKeypointsInAFailedPromisedPairAreChosen) {
  // 0 and 1 overlap by 60 %, 2 lies far off; 3 beside 0 by 30 % only
  const std::vector<velmora::scene::Camera> cams{nadir(0, 0), nadir(42.7, 0), nadir(1000, 0),
                                                 nadir(-75, 0)};
  const std::vector<Pair> pairs{{0, 1}, {0, 2}, {0, 3}};
  // In the promised 60 %: 0 has 0.6 x 2000 = 1200 (too few), 1 has 0.6 x 6000 = 3600.
  std::vector<ImageFeatures> feats{spread(2000, 1), spread(6000, 2), spread(100, 3),
                                   spread(100, 4)};
  EXPECT_EQ(sparse_photos(cams, feats, pairs, {}), (std::vector<int>{0}));
  // a pair that holds needs nothing, whatever the counts
  EXPECT_TRUE(sparse_photos(cams, feats, pairs, {{{0, 1}, rows(40)}}).empty());
  // a photograph without features is chosen; one that could not be decoded is not
  feats[1] = ImageFeatures();
  EXPECT_EQ(sparse_photos(cams, feats, pairs, {}), (std::vector<int>{0, 1}));
  feats[1].unreadable = true;
  EXPECT_EQ(sparse_photos(cams, feats, pairs, {}), (std::vector<int>{0}));
  // enough keypoints where the neighbour looks
  feats[0] = spread(6000, 1);
  EXPECT_TRUE(sparse_photos(cams, feats, pairs, {}).empty());
}

TEST(SparsePhotos, RescueReplacesDenserFeaturesAndMatchesTheirPairsAgain) {
  const std::vector<velmora::scene::Camera> cams{nadir(0, 0), nadir(42.7, 0), nadir(85.4, 0),
                                                 nadir(128.1, 0)};
  const std::vector<Pair> pairs{{0, 1}, {1, 2}, {2, 3}};
  std::vector<ImageFeatures> feats{spread(100, 1), spread(100, 2), spread(100, 3), spread(100, 4)};
  // (0, 1) held with the old features, (2, 3) too; (1, 2) failed
  PairMatches matches{{{0, 1}, rows(31)}, {{2, 3}, rows(32)}};
  std::vector<Pair> asked;
  auto extract = [&](const std::vector<int>& which) {
    EXPECT_EQ(which, (std::vector<int>{1, 3}));
    return std::vector<ImageFeatures>{spread(400, 5), spread(50, 6)};  // 3 gains nothing
  };
  auto match = [&](const std::vector<ImageFeatures>& f, const std::vector<Pair>& todo) {
    EXPECT_EQ(f[1].count(), 400);
    asked = todo;
    return PairMatches{{{1, 2}, rows(33)}, {{0, 1}, rows(34)}};
  };
  const std::vector<int> got =
      rescue_sparse(cams, {1, 3}, extract, match, false, MatchParams(), pairs, feats, matches);
  EXPECT_EQ(got, (std::vector<int>{1}));
  EXPECT_EQ(feats[1].count(), 400);
  EXPECT_EQ(feats[3].count(), 100);
  EXPECT_EQ(asked, (std::vector<Pair>{{0, 1}, {1, 2}}));
  // the old (0, 1) matches are gone, the new ones in the order of the pairs
  ASSERT_EQ(matches.size(), 3u);
  EXPECT_EQ(matches[0].first, Pair(0, 1));
  EXPECT_EQ(matches[0].second.rows(), 34);
  EXPECT_EQ(matches[1].first, Pair(1, 2));
  EXPECT_EQ(matches[2].first, Pair(2, 3));
  EXPECT_EQ(matches[2].second.rows(), 32);
}
