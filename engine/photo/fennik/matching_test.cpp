// The ratio test over the exact search against OpenCV's brute-force matcher, on SIFT
// descriptors of a textured image and a warped view of it.
#include <gtest/gtest.h>

#include <opencv2/calib3d.hpp>
#include <opencv2/features2d.hpp>
#include <opencv2/imgproc.hpp>

#include <cmath>

#include "base/errors.hpp"
#include "photo/fennik/matching.hpp"

using namespace velmora::fennik;

namespace {

// Blurred noise at two scales: texture enough for some thousand keypoints.
cv::Mat texture(int w, int h, int seed) {
  cv::RNG rng(seed);
  cv::Mat coarse(h / 8, w / 8, CV_32F), fine(h, w, CV_32F), img;
  rng.fill(coarse, cv::RNG::UNIFORM, 0, 255);
  rng.fill(fine, cv::RNG::UNIFORM, 0, 255);
  cv::resize(coarse, coarse, cv::Size(w, h), 0, 0, cv::INTER_CUBIC);
  cv::GaussianBlur(fine, fine, cv::Size(0, 0), 1.5);
  cv::Mat sum = 0.7 * coarse + 0.3 * fine;
  sum.convertTo(img, CV_8U);
  return img;
}

struct Descriptors {
  cv::Mat a, b;
};

cv::Mat warp(const cv::Mat& img, double dx, double dy, double rot) {
  const cv::Mat H = (cv::Mat_<double>(3, 3) << std::cos(rot), -std::sin(rot), dx, std::sin(rot),
                     std::cos(rot), dy, 1e-5, -2e-5, 1);
  cv::Mat out;
  cv::warpPerspective(img, out, H, img.size(), cv::INTER_LINEAR, cv::BORDER_REFLECT);
  return out;
}

// Four views of one texture, each with its SIFT keypoints and descriptors.
const std::vector<ImageFeatures>& views() {
  static const std::vector<ImageFeatures> v = [] {
    const cv::Mat img = texture(480, 360, 9);
    const cv::Mat shots[] = {img, warp(img, 15, -8, 0.03), warp(img, -20, 10, -0.05),
                             warp(img, 5, 25, 0.08)};
    auto sift = cv::SIFT::create(1500);
    std::vector<ImageFeatures> out;
    for (const cv::Mat& s : shots) {
      std::vector<cv::KeyPoint> kp;
      ImageFeatures f;
      sift->detectAndCompute(s, cv::noArray(), kp, f.des);
      f.pts = cv::Mat((int)kp.size(), 2, CV_32F);
      for (int r = 0; r < (int)kp.size(); ++r) {
        f.pts.at<float>(r, 0) = kp[(size_t)r].pt.x;
        f.pts.at<float>(r, 1) = kp[(size_t)r].pt.y;
      }
      f.present = true;
      out.push_back(f);
    }
    return out;
  }();
  return v;
}

const std::vector<Pair> kPairs = {{0, 1}, {0, 2}, {0, 3}, {1, 2}, {1, 3}, {2, 3}};

// A store that hands back a given state and keeps what is saved.
class Store : public MatchStore {
 public:
  std::optional<State> state;
  bool resumable() override { return true; }
  std::optional<State> load() override { return state; }
  bool writes() override { return false; }
  void save(const PairMatches&, const std::vector<Pair>&) override {}
  void partial(long long, long long) override {}
  void done() override {}
};

void expect_equal(const PairMatches& a, const PairMatches& b) {
  ASSERT_EQ(a.size(), b.size());
  for (size_t k = 0; k < a.size(); ++k) {
    EXPECT_EQ(a[k].first, b[k].first);
    EXPECT_TRUE(a[k].second == b[k].second) << a[k].first.first << "-" << a[k].first.second;
  }
}

const Descriptors& sift_pair() {
  static const Descriptors d = [] {
    cv::Mat img = texture(640, 480, 5), warped;
    const cv::Mat H = (cv::Mat_<double>(3, 3) << 0.97, 0.05, 12, -0.04, 1.01, -7, 2e-5, -1e-5, 1);
    cv::warpPerspective(img, warped, H, img.size(), cv::INTER_LINEAR, cv::BORDER_REFLECT);
    auto sift = cv::SIFT::create(3000);
    std::vector<cv::KeyPoint> ka, kb;
    Descriptors out;
    sift->detectAndCompute(img, cv::noArray(), ka, out.a);
    sift->detectAndCompute(warped, cv::noArray(), kb, out.b);
    return out;
  }();
  return d;
}

// The brute-force matcher's selection, row by row (-1: not selected).
std::vector<int> bf_selection(const cv::Mat& q, const cv::Mat& t, double ratio,
                              std::vector<std::vector<cv::DMatch>>& knn) {
  cv::BFMatcher(cv::NORM_L2, false).knnMatch(q, t, knn, 2);
  std::vector<int> sel((size_t)q.rows, -1);
  for (const auto& m : knn)
    if (m.size() == 2 && m[0].distance < ratio * m[1].distance)
      sel[(size_t)m[0].queryIdx] = m[0].trainIdx;
  return sel;
}

}  // namespace

TEST(FennikRatioMatches, SameSelectionAsBruteForceOnSift) {
  const Descriptors& d = sift_pair();
  ASSERT_GT(d.a.rows, 1000);
  ASSERT_GT(d.b.rows, 1000);
  for (double ratio : {0.8, 1.0}) {
    std::vector<std::vector<cv::DMatch>> knn;
    const std::vector<int> want = bf_selection(d.a, d.b, ratio, knn);
    std::vector<int> got((size_t)d.a.rows, -1);
    int prev = -1;
    for (const cv::DMatch& m : ratio_matches(d.a, d.b, ratio)) {
      ASSERT_GT(m.queryIdx, prev);  // query order, each row once
      prev = m.queryIdx;
      got[(size_t)m.queryIdx] = m.trainIdx;
    }
    int differ = 0, selected = 0;
    for (int r = 0; r < d.a.rows; ++r) {
      selected += got[(size_t)r] >= 0;
      if (got[(size_t)r] == want[(size_t)r]) continue;
      ++differ;
      // Only where the brute-force matcher's own float distances sit at a tie: of the
      // two neighbours, or of the ratio test.
      const auto& m = knn[(size_t)r];
      const double d0 = m[0].distance, d1 = m[1].distance;
      EXPECT_TRUE(std::abs(d0 - d1) <= 1e-5 * d1 || std::abs(d0 - ratio * d1) <= 1e-5 * d1)
          << "row " << r << ": " << d0 << " " << d1;
    }
    EXPECT_GT(selected, ratio == 1.0 ? d.a.rows * 9 / 10 : 200);
    EXPECT_LE(differ * 1000, d.a.rows) << differ << " of " << d.a.rows << " rows differ";
  }
}

TEST(FennikRatioMatches, FewTrainRowsDuplicatesAndDepth) {
  const cv::Mat a = sift_pair().a.rowRange(0, 50);
  // 0 and 1 train rows: nothing selected (a row needs two neighbours).
  EXPECT_TRUE(ratio_matches(a, cv::Mat(0, 128, CV_32F), 0.8).empty());
  EXPECT_TRUE(ratio_matches(a, a.rowRange(0, 1), 1.1).empty());
  // 2 train rows: each query finds one of them.
  EXPECT_EQ(ratio_matches(a, a.rowRange(3, 5), 1.1).size(), 50u);
  // A train set holding every query twice: the nearest and second nearest tie at 0,
  // so the ratio test drops every row, as it does for the brute-force matcher.
  cv::Mat twice;
  cv::vconcat(a, a, twice);
  std::vector<std::vector<cv::DMatch>> knn;
  EXPECT_EQ(bf_selection(a, twice, 0.8, knn), std::vector<int>(50, -1));
  EXPECT_TRUE(ratio_matches(a, twice, 0.8).empty());
  // Queries at distance 1 from both copies: with a ratio above 1 the tie keeps the
  // lower index, as the brute-force matcher does.
  cv::Mat near = a.clone();
  near.col(0) += 1.0f;
  const auto all = ratio_matches(near, twice, 1.5);
  ASSERT_EQ(all.size(), 50u);
  const std::vector<int> want = bf_selection(near, twice, 1.5, knn);
  for (const cv::DMatch& m : all) {
    EXPECT_EQ(m.trainIdx, m.queryIdx);
    EXPECT_EQ(m.trainIdx, want[(size_t)m.queryIdx]);
  }
  // Descriptors of another depth are read as float.
  cv::Mat a8, b8;
  sift_pair().a.convertTo(a8, CV_8U);
  sift_pair().b.convertTo(b8, CV_8U);
  cv::Mat a8f, b8f;
  a8.convertTo(a8f, CV_32F);
  b8.convertTo(b8f, CV_32F);
  const auto m8 = ratio_matches(a8, b8, 0.8), mf = ratio_matches(a8f, b8f, 0.8);
  ASSERT_EQ(m8.size(), mf.size());
  for (size_t k = 0; k < m8.size(); ++k) EXPECT_EQ(m8[k].trainIdx, mf[k].trainIdx);
  EXPECT_THROW(ratio_matches(a, cv::Mat(5, 64, CV_32F, cv::Scalar(0)), 0.8), velmora::ValueError);
}

TEST(FennikMatchAll, SameResultForAnyWorkerCountAndAfterResume) {
  const auto& feats = views();
  auto quiet = [](const std::string&) {};
  MatchParams one_worker;
  one_worker.workers = 1;
  const PairMatches ref = match_all(
      feats, kPairs, quiet, nullptr, [] { return 1e9; }, one_worker);
  ASSERT_EQ(ref.size(), kPairs.size());  // every view overlaps every other
  for (int w : {2, 5, 0}) {
    MatchParams p;
    p.workers = w;
    expect_equal(match_all(
                     feats, kPairs, quiet, nullptr, [] { return 1e9; }, p),
                 ref);
  }
  // A run stopped after three pairs and resumed matches the rest to the same result.
  Store st;
  st.state = MatchStore::State{PairMatches(ref.begin(), ref.begin() + 3),
                               std::vector<Pair>(kPairs.begin(), kPairs.begin() + 3)};
  expect_equal(match_all(feats, kPairs, quiet, &st, [] { return 1e9; }), ref);
  EXPECT_GE(match_workers(0), 3);
  EXPECT_EQ(match_workers(2), 2);
}

TEST(FennikMatchAll, SameInliersAsTheBruteForceMatcher) {
  // Where the brute-force matcher selects the same matches (no distance tie), the
  // robust estimation sees the same points and seed, so a pair keeps the same rows.
  const auto& feats = views();
  for (const Pair& pr : kPairs) {
    const ImageFeatures &a = feats[(size_t)pr.first], &b = feats[(size_t)pr.second];
    std::vector<std::vector<cv::DMatch>> knn;
    const std::vector<int> bf = bf_selection(a.des, b.des, 0.8, knn);
    std::vector<int> ours((size_t)a.des.rows, -1);
    for (const cv::DMatch& m : ratio_matches(a.des, b.des, 0.8))
      ours[(size_t)m.queryIdx] = m.trainIdx;
    ASSERT_EQ(ours, bf);
    std::vector<cv::DMatch> good;
    for (int r = 0; r < a.des.rows; ++r)
      if (bf[(size_t)r] >= 0) good.emplace_back(r, bf[(size_t)r], 0.0f);
    cv::Mat p1((int)good.size(), 2, CV_32F), p2((int)good.size(), 2, CV_32F);
    for (int r = 0; r < (int)good.size(); ++r) {
      a.pts.row(good[(size_t)r].queryIdx).copyTo(p1.row(r));
      b.pts.row(good[(size_t)r].trainIdx).copyTo(p2.row(r));
    }
    cv::setRNGSeed(pair_seed(pr.first, pr.second));
    cv::Mat mask;
    cv::findFundamentalMat(p1, p2, cv::USAC_MAGSAC, 1.5, 0.999, 10000, mask);
    std::vector<std::int64_t> want;
    for (int r = 0; r < (int)good.size(); ++r)
      if (mask.at<uchar>(r))
        want.insert(want.end(), {good[(size_t)r].queryIdx, good[(size_t)r].trainIdx});
    const auto got = match_pair(a, b, pr.first, pr.second);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(std::vector<std::int64_t>(got->data(), got->data() + got->size()), want);
  }
}

TEST(FennikRootSift, RowsAndMatching) {
  cv::Mat d = (cv::Mat_<float>(3, 4) << 1, 3, 0, 0, 0, 0, 0, 0, -2, 2, 4, 0);
  const cv::Mat r = root_sift(d);
  const float want[3][4] = {
      {0.5f, std::sqrt(0.75f), 0, 0}, {0, 0, 0, 0}, {0.5f, 0.5f, std::sqrt(0.5f), 0}};
  for (int i = 0; i < 3; ++i)
    for (int k = 0; k < 4; ++k) EXPECT_NEAR(r.at<float>(i, k), want[i][k], 1e-6) << i << "," << k;
  EXPECT_EQ(d.at<float>(0, 1), 3.0f);  // the input is left alone
  MatchParams p;
  p.root_sift = true;
  const auto& f = views();
  const auto got = match_pair(f[0], f[1], 0, 1, p);
  ASSERT_TRUE(got.has_value());
  EXPECT_GE(got->rows(), 30);
}

TEST(MatchRecords, RootSiftKeyAndTheCallersOrder) {
  EXPECT_EQ(match_record_key("k1", true), "k1|root_sift");
  EXPECT_EQ(match_record_key("k1", false), "k1");
  EXPECT_EQ(match_record_key("", true), "");

  const std::vector<Pair> pairs = {{0, 1}, {0, 2}, {1, 2}, {2, 3}};
  PairMatches got;
  for (Pair p : std::vector<Pair>{{0, 2}, {2, 3}, {1, 2}, {5, 6}})
    got.emplace_back(p, MatchIdx(0, 2));
  // Searched forward only: (1, 2) after (2, 3) is not found again, nor a foreign pair.
  EXPECT_EQ(positions_in(got, pairs), (std::vector<size_t>{1, 3, 4, 4}));
  EXPECT_TRUE(positions_in({}, pairs).empty());
}
