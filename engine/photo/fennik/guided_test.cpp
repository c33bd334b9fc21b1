// The guided second pass: repeated texture that defeats the global ratio test is matched
// once the candidates are limited to the predicted epipolar band.
#include <gtest/gtest.h>

#include <Eigen/Geometry>

#include <random>

#include "photo/fennik/guided.hpp"
#include "photo/fennik/matching.hpp"

using namespace velmora::fennik;

namespace {

velmora::scene::Camera cam_at(double x) {
  velmora::scene::Camera c;
  c.width = 800;
  c.height = 600;
  c.K << 500, 0, 400, 0, 500, 300, 0, 0, 1;
  c.C = Eigen::Vector3d(x, 0, 0);
  return c;
}

// Every ground point has a twin 120 px lower in the image with the same look (leaves of
// one kind), so each descriptor has two equally good partners in the other photograph.
struct Scene {
  std::vector<Eigen::Vector3d> X;
  std::vector<std::vector<float>> look;
};

Scene repeated_scene(int n) {
  std::mt19937 r(7);
  std::uniform_real_distribution<double> u(-0.4, 0.3), v(-0.25, 0.12), z(16, 24), d(0, 40);
  Scene s;
  for (int k = 0; k < n; ++k) {
    const double depth = z(r);
    const Eigen::Vector3d p(u(r) * depth, v(r) * depth, depth);
    std::vector<float> des(128);
    for (float& e : des) e = (float)d(r);
    s.X.push_back(p);
    s.look.push_back(des);
    s.X.push_back(p + Eigen::Vector3d(0.035, 0.24, 0) * depth);  // 120 px lower, a little aside
    s.look.push_back(des);
  }
  return s;
}

ImageFeatures seen_by(const velmora::scene::Camera& c, const Scene& s, unsigned seed) {
  std::mt19937 r(seed);
  std::normal_distribution<double> noise(0, 0.6);
  ImageFeatures f;
  f.pts = cv::Mat((int)s.X.size(), 2, CV_32F);
  f.des = cv::Mat((int)s.X.size(), 128, CV_32F);
  for (size_t k = 0; k < s.X.size(); ++k) {
    const Eigen::Vector3d x = c.K * (c.R.transpose() * (s.X[k] - c.C));
    f.pts.at<float>((int)k, 0) = (float)(x.x() / x.z());
    f.pts.at<float>((int)k, 1) = (float)(x.y() / x.z());
    for (int e = 0; e < 128; ++e)
      f.des.at<float>((int)k, e) = (float)std::max(0.0, s.look[k][(size_t)e] + noise(r));
  }
  f.present = true;
  return f;
}

}  // namespace

TEST(FennikGuided, RepeatedTextureIsMatchedWithinTheEpipolarBand) {
  const Scene s = repeated_scene(150);
  const velmora::scene::Camera a = cam_at(0), b = cam_at(1.5);
  const ImageFeatures fa = seen_by(a, s, 1), fb = seen_by(b, s, 2);
  MatchParams p;
  EXPECT_FALSE(match_pair(fa, fb, 0, 1, p).has_value());  // every match is ambiguous
  const auto got = guided_match(fa, fb, a, b, 0, 1, p, guided_band(a, b));
  ASSERT_TRUE(got.has_value());
  EXPECT_GE(got->rows(), 250);
  for (Eigen::Index r = 0; r < got->rows(); ++r) EXPECT_EQ((*got)(r, 0), (*got)(r, 1));
}

TEST(FennikGuided, OnlyRejectedNeighboursAndTheSameForAnyWorkerCount) {
  const Scene s = repeated_scene(150);
  // one line of four photographs 1.5 m apart and a fifth far off
  std::vector<velmora::scene::Camera> cams;
  std::vector<ImageFeatures> feats;
  for (int i = 0; i < 5; ++i) {
    cams.push_back(cam_at(i < 4 ? 1.5 * i : 30.0));
    feats.push_back(seen_by(cams.back(), s, 10 + i));
  }
  const std::vector<Pair> pairs{{0, 1}, {0, 2}, {1, 2}, {2, 3}, {3, 4}};
  PairMatches first;
  MatchIdx kept(30, 2);
  kept.setZero();
  first.emplace_back(Pair{1, 2}, kept);
  EXPECT_EQ(rejected_neighbours(cams, pairs, first), (std::vector<Pair>{{0, 1}, {2, 3}}));
  MatchParams one, many;
  one.workers = 1;
  many.workers = 5;
  const PairMatches x = guided_second_pass(cams, feats, pairs, first, one);
  const PairMatches y = guided_second_pass(cams, feats, pairs, first, many);
  ASSERT_EQ(x.size(), 3u);
  EXPECT_EQ(x[0].first, (Pair{0, 1}));
  EXPECT_EQ(x[1].first, (Pair{1, 2}));  // kept as it was, in the order of the pairs
  EXPECT_EQ(x[1].second, kept);
  EXPECT_EQ(x[2].first, (Pair{2, 3}));
  ASSERT_EQ(y.size(), x.size());
  for (size_t k = 0; k < x.size(); ++k) {
    EXPECT_EQ(x[k].first, y[k].first);
    EXPECT_EQ(x[k].second, y[k].second);
  }
}

TEST(FennikGuided, ACorrectedRotationIsGuidedAgainAndItsNewCandidatesMatched) {
  // A line of three; the middle photograph's record is turned a quarter about its axis,
  // so the guided pass looks for its matches along the wrong lines and finds none.
  const Scene s = repeated_scene(150);
  std::vector<velmora::scene::Camera> cams;
  std::vector<ImageFeatures> feats;
  for (int i = 0; i < 3; ++i) {
    cams.push_back(cam_at(1.5 * i));
    feats.push_back(seen_by(cams.back(), s, 20 + i));
  }
  std::vector<velmora::scene::Camera> wrong = cams;
  wrong[1].R = Eigen::AngleAxisd(M_PI / 2, Eigen::Vector3d::UnitZ()).toRotationMatrix();
  std::vector<Pair> pairs{{0, 1}, {1, 2}};
  const MatchParams p;
  PairMatches matches = guided_second_pass(wrong, feats, pairs, {}, p);
  ASSERT_TRUE(matches.empty());

  // Mended, the middle camera's pairs are guided again; the pair choice also offers (0, 2),
  // which is handed to the matcher alone.
  std::vector<std::vector<Pair>> asked;
  MatchIdx far(30, 2);
  far.setZero();
  rematch_corrected(
      cams, {1}, feats,
      [](const std::vector<velmora::scene::Camera>&) {
        return std::vector<Pair>{{0, 1}, {0, 2}, {1, 2}};
      },
      [&](const std::vector<Pair>& extra) {
        asked.push_back(extra);
        return PairMatches{{Pair{0, 2}, far}};
      },
      true, p, pairs, matches);
  EXPECT_EQ(asked, (std::vector<std::vector<Pair>>{{{0, 2}}}));
  EXPECT_EQ(pairs, (std::vector<Pair>{{0, 1}, {0, 2}, {1, 2}}));
  ASSERT_EQ(matches.size(), 3u);
  EXPECT_EQ(matches[0].first, (Pair{0, 1}));
  EXPECT_EQ(matches[1].first, (Pair{0, 2}));
  EXPECT_EQ(matches[2].first, (Pair{1, 2}));
  for (size_t k : {0u, 2u}) {
    EXPECT_GE(matches[k].second.rows(), 250);
    for (Eigen::Index r = 0; r < matches[k].second.rows(); ++r)
      EXPECT_EQ(matches[k].second(r, 0), matches[k].second(r, 1));
  }
}
