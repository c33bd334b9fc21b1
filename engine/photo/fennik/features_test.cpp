// Feature extraction of photographs described by their metadata.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "photo/fennik/features.hpp"

using namespace velmora;
using namespace velmora::fennik;
namespace fs = std::filesystem;

namespace {

// Stores nothing for reuse; counts what it is asked to save.
struct CountingStore final : FeatureStore {
  int saves = 0;
  // The location is non-null because a null one means nothing is stored for that photograph, and
  // then save would have nothing to count.
  Location locate(size_t, const FeatureKey&) override { return std::make_shared<int>(0); }
  std::optional<ImageFeatures> load(size_t, const Location&) override { return std::nullopt; }
  void save(const Location&, const ImageFeatures&) override { ++saves; }
  bool reports() override { return false; }
  void partial(long long, long long) override {}
};

// Size and type are compared first because cv::norm needs matrices that agree in both; a maximum
// norm of zero then means that no coordinate differs at all.
bool same_points(const cv::Mat& a, const cv::Mat& b) {
  return a.size() == b.size() && a.type() == b.type() && cv::norm(a, b, cv::NORM_INF) == 0.0;
}

}  // namespace

TEST(FennikFeatureMetas, ExtractionFollowsTheKey) {
  const fs::path dir = fs::temp_directory_path() / ("velmora_fkfeat_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  cv::Mat img(600, 800, CV_8U);
  cv::RNG rng(3);
  rng.fill(img, cv::RNG::UNIFORM, 0, 256);
  // Blurring turns per-pixel noise into blobs a few pixels wide, which still give keypoints after
  // JPEG compression and shrinking.
  cv::GaussianBlur(img, img, cv::Size(0, 0), 2.0);
  std::vector<FeatureMeta> metas(3);
  for (int i = 0; i < 2; ++i) {
    metas[i] = {(dir / ("p" + std::to_string(i) + ".jpg")).string(), 800, 600, std::nullopt};
    ASSERT_TRUE(cv::imwrite(metas[i].path, i ? img.t() : img));
  }
  // The second image was written transposed, 600 wide and 800 high, so its metadata is swapped to
  // match and both orientations are covered.
  metas[1].w = 600;
  metas[1].h = 800;
  metas[2] = {(dir / "missing.jpg").string(), 800, 600, std::nullopt};

  for (bool spread : {false, true}) {
    FeatureKey key{40, 300, spread};
    CountingStore store;
    const std::vector<ImageFeatures> got = extract_features(metas, key, store, Progress(), 2);
    ASSERT_EQ(got.size(), 3u);
    // The missing photograph is absent and never stored as featureless.
    EXPECT_FALSE(got[2].present);
    EXPECT_EQ(store.saves, 2) << spread;
    for (size_t i = 0; i < 2; ++i) {
      // The reference comes from a fresh detector built from the key and run on this thread, so
      // equality also shows that sharing the work between two workers changes nothing.
      cv::Ptr<cv::SIFT> sift = cv::SIFT::create(key.nfeat, 3, key.contrast);
      const ImageFeatures want = compute_features(metas[i], *sift, key.side, spread ? key.nfeat : 0);
      ASSERT_TRUE(got[i].present && want.present);
      if (spread) EXPECT_LE(got[i].pts.rows, key.nfeat);
      EXPECT_TRUE(same_points(got[i].pts, want.pts)) << i << " " << spread;
      // Keypoints are in full-resolution pixels, not in those of the shrunk decode.
      double maxx, maxy;
      cv::minMaxLoc(got[i].pts.col(0), nullptr, &maxx);
      cv::minMaxLoc(got[i].pts.col(1), nullptr, &maxy);
      // The working image is at most 300 pixels long, so a larger coordinate proves the scaling
      // back to the original. Taking the larger of x and y suits the landscape and the portrait
      // image alike.
      EXPECT_GT(std::max(maxx, maxy), key.side);
    }
  }
  fs::remove_all(dir);
}
