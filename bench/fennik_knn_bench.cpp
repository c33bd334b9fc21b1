// Two-nearest-neighbour search and pair matching on the descriptors of a flight, the
// engine's exact blocked search against OpenCV's brute-force and FLANN matchers, side by
// side in one run. Reads an .npz with arrays des<i> (n x 128 float32), pts<i> (n x 2)
// and pairs (m x 2 int), as bench/fennik_match_bench.py writes it; prints one JSON record.
//
//   fennik_knn_bench flight.npz [opencv_threads]
//
// When the archive also holds `paths` (the photographs, in image order) with `nfeat` and
// `side`, the features are computed again here both ways, the detector's strongest-n cap
// and keypoints spread over cells and octaves, and each set is matched with SIFT and with
// RootSIFT descriptors ("variants": accepted pairs, inliers, median inliers per pair).
#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>
#include <opencv2/features2d.hpp>
#include <opencv2/flann.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <thread>

#include "base/nearest2.hpp"
#include "base/npz.hpp"
#include "base/pool.hpp"
#include "photo/brasken/features.hpp"
#include "photo/brasken/meta.hpp"
#include "photo/fennik/matching.hpp"

using namespace velmora;

namespace {

// Loads descriptors, keypoints and pairs into feats and pairs, which the later stages share, then
// runs those stages one after another, each timed with now(). Neighbour searches are reduced to
// one train index per query row, so their selections can be compared element by element with brute
// force as the reference. Full pair matching, RootSIFT matching and the optional recomputed
// features follow. OpenCV's thread count is process-wide state: the single-thread stage lowers it
// and restores it before the matching stages. Results gather in locals and leave as one printf at
// the end, so stdout holds a single record.
double now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Exits with code 2 unless the array is 2-D little-endian float32, since the raw bytes are copied
// without conversion. The Mat owns its copy and stays valid after the archive's arrays are gone.
cv::Mat mat_of(const NpyArray& a) {
  if (a.dtype != "<f4" || a.shape.size() != 2) {
    std::fprintf(stderr, "expected 2-D float32 arrays\n");
    std::exit(2);
  }
  cv::Mat m((int)a.shape[0], (int)a.shape[1], CV_32F);
  std::memcpy(m.data, a.data.data(), a.data.size());
  return m;
}

// Ratio-test selection (query row -> train row, -1 none) from knn lists.
std::vector<int> select(const std::vector<std::vector<cv::DMatch>>& knn, int n, double ratio) {
  // Rows that fail the test or have fewer than two neighbours keep -1. At ratio 0.8, distances 200
  // and 260 pass (200 < 208), while 200 and 250 fail because the comparison is strict.
  std::vector<int> s((size_t)n, -1);
  for (const auto& m : knn)
    if (m.size() == 2 && m[0].distance < ratio * m[1].distance)
      s[(size_t)m[0].queryIdx] = m[0].trainIdx;
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: fennik_knn_bench flight.npz [opencv_threads]\n");
    return 2;
  }
  const int cv_threads = argc > 2 ? std::atoi(argv[2]) : cv::getNumThreads();
  cv::setNumThreads(cv_threads);
  std::map<std::string, cv::Mat> arrays;
  std::vector<fennik::Pair> pairs;
  std::vector<std::string> paths;
  int nfeat = 6000, side = 2400;
  for (auto& [name, arr] : read_npz(argv[1])) {
    if (name == "paths") {
      paths = arr.strings();
    } else if (name == "nfeat" || name == "side") {
      (name == "nfeat" ? nfeat : side) = (int)arr.view<int64_t>()[0];
    } else if (name == "pairs") {
      auto v = arr.view<int64_t>();
      // The flat array is read two values at a time: 3, 7, 3, 9 becomes (3, 7) and (3, 9), and an
      // odd last value is dropped.
      for (size_t k = 0; k + 1 < v.size(); k += 2) pairs.emplace_back((int)v[k], (int)v[k + 1]);
    } else {
      arrays[name] = mat_of(arr);
    }
  }
  // Images are numbered from 0 without gaps: des0, des1 and des3 count as two images.
  int nimg = 0;
  while (arrays.count("des" + std::to_string(nimg))) ++nimg;
  std::vector<fennik::ImageFeatures> feats((size_t)nimg);
  for (int i = 0; i < nimg; ++i) {
    feats[(size_t)i].des = arrays["des" + std::to_string(i)];
    feats[(size_t)i].pts = arrays["pts" + std::to_string(i)];
    // An image without descriptors keeps its slot, so the indices in pairs still fit.
    feats[(size_t)i].present = feats[(size_t)i].des.rows > 0;
  }
  // hardware_concurrency may return 0 when the count is unknown.
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  const int workers = fennik::match_workers(0);
  const double ratio = 0.8;
  const size_t np = pairs.size();

  // kNN alone, every pair, as the matching pool runs it: the engine's search on
  // `workers` threads (one pair per thread); OpenCV's matchers on the three workers of
  // the former pool, each using OpenCV's own threads inside.
  std::vector<std::vector<int>> sel_new(np), sel_bf(np), sel_fl(np);
  double t0 = now();
  // Each task writes just the slot of its own pair, so the workers need no lock.
  parallel_for(np, workers, [&](size_t k) {
    const auto& a = feats[(size_t)pairs[k].first].des;
    const auto& b = feats[(size_t)pairs[k].second].des;
    // ratio_matches lists accepted matches; spreading them over query rows gives the same form as
    // select().
    std::vector<int> s((size_t)a.rows, -1);
    for (const cv::DMatch& m : fennik::ratio_matches(a, b, ratio))
      s[(size_t)m.queryIdx] = m.trainIdx;
    sel_new[k] = std::move(s);
  });
  const double t_new = now() - t0;
  t0 = now();
  parallel_for(np, 3, [&](size_t k) {
    const auto& a = feats[(size_t)pairs[k].first].des;
    const auto& b = feats[(size_t)pairs[k].second].des;
    std::vector<std::vector<cv::DMatch>> knn;
    // Cross-checking is off because OpenCV supports it for a single neighbour, and the ratio test
    // needs two.
    cv::BFMatcher(cv::NORM_L2, false).knnMatch(a, b, knn, 2);
    sel_bf[k] = select(knn, a.rows, ratio);
  });
  const double t_bf = now() - t0;
  t0 = now();
  parallel_for(np, 3, [&](size_t k) {
    const auto& a = feats[(size_t)pairs[k].first].des;
    const auto& b = feats[(size_t)pairs[k].second].des;
    std::vector<std::vector<cv::DMatch>> knn;
    // The approximate index is built inside this call, so its cost counts in the FLANN time, and
    // its neighbours may differ from the exact ones.
    cv::FlannBasedMatcher().knnMatch(a, b, knn, 2);
    sel_fl[k] = select(knn, a.rows, ratio);
  });
  const double t_fl = now() - t0;

  // One pair on one thread each, free of the pools' scheduling: the search's own cost.
  double one_new = 0, one_bf = 0;
  if (np) {
    const auto& a = feats[(size_t)pairs[0].first].des;
    const auto& b = feats[(size_t)pairs[0].second].des;
    cv::setNumThreads(1);
    for (int rep = 0; rep < 3; ++rep) {
      t0 = now();
      (void)fennik::ratio_matches(a, b, ratio);
      const double tn = now() - t0;
      t0 = now();
      std::vector<std::vector<cv::DMatch>> knn;
      cv::BFMatcher(cv::NORM_L2, false).knnMatch(a, b, knn, 2);
      const double tb = now() - t0;
      // The first repetition sets the value and later ones lower it: 0.05, 0.04 and 0.06 s give
      // 0.04, which drops delays from other load.
      one_new = rep ? std::min(one_new, tn) : tn;
      one_bf = rep ? std::min(one_bf, tb) : tb;
    }
    cv::setNumThreads(cv_threads);
  }

  long long rows = 0, same_bf = 0, same_fl = 0;
  for (size_t k = 0; k < np; ++k)
    for (size_t r = 0; r < sel_new[k].size(); ++r) {
      // The three lists have one entry per query row, so r fits them all. Two -1 entries count as
      // agreement too: 5, -1, 7 against 5, -1, 8 agrees in two rows of three.
      ++rows;
      same_bf += sel_new[k][r] == sel_bf[k][r];
      same_fl += sel_fl[k][r] == sel_bf[k][r];
    }

  // The whole pair matching (ratio test, MAGSAC): the pool as it stands against the
  // former one (brute-force matcher, three workers).
  auto quiet = [](const std::string&) {};
  t0 = now();
  const fennik::PairMatches got =
      fennik::match_all(feats, pairs, quiet, nullptr, [] { return 1e9; });
  const double t_all = now() - t0;
  t0 = now();
  // An empty optional marks a rejected pair, which the early returns below leave as it is.
  std::vector<std::optional<fennik::MatchIdx>> old(np);
  parallel_for(np, 3, [&](size_t k) {
    const auto& A = feats[(size_t)pairs[k].first];
    const auto& B = feats[(size_t)pairs[k].second];
    std::vector<std::vector<cv::DMatch>> knn;
    cv::BFMatcher(cv::NORM_L2, false).knnMatch(A.des, B.des, knn, 2);
    std::vector<cv::DMatch> good;
    for (const auto& m : knn)
      if (m.size() == 2 && m[0].distance < ratio * m[1].distance) good.push_back(m[0]);
    if (good.size() < 40) return;
    cv::Mat p1((int)good.size(), 2, CV_32F), p2((int)good.size(), 2, CV_32F);
    for (size_t r = 0; r < good.size(); ++r) {
      p1.at<float>((int)r, 0) = A.pts.at<float>(good[r].queryIdx, 0);
      p1.at<float>((int)r, 1) = A.pts.at<float>(good[r].queryIdx, 1);
      p2.at<float>((int)r, 0) = B.pts.at<float>(good[r].trainIdx, 0);
      p2.at<float>((int)r, 1) = B.pts.at<float>(good[r].trainIdx, 1);
    }
    // OpenCV keeps its default generator per thread, so seeding here makes its state independent
    // of the pairs this thread handled before.
    cv::setRNGSeed(fennik::pair_seed(pairs[k].first, pairs[k].second));
    cv::Mat mask;
    cv::Mat F = cv::findFundamentalMat(p1, p2, cv::USAC_MAGSAC, 1.5, 0.999, 10000, mask);
    // The empty checks come first; after them 30 inliers are enough and 29 are not.
    if (F.empty() || mask.empty() || cv::countNonZero(mask) < 30) return;
    old[k] = fennik::MatchIdx(cv::countNonZero(mask), 2);
  });
  const double t_old = now() - t0;
  long long acc_old = 0, inl_old = 0, inl_new = 0;
  for (auto& o : old)
    if (o) {
      ++acc_old;
      inl_old += o->rows();
    }
  for (auto& [pr, idx] : got) inl_new += idx.rows();

  // The same matching over RootSIFT descriptors: accepted pairs and inliers.
  fennik::MatchParams rp;
  rp.root_sift = true;
  t0 = now();
  const fennik::PairMatches root = fennik::match_all(
      feats, pairs, quiet, nullptr, [] { return 1e9; }, rp);
  const double t_root = now() - t0;
  // An even count averages the middle two, so 30 and 50 give 40; no accepted pairs give 0.
  auto median_inliers = [](const fennik::PairMatches& m) {
    std::vector<long long> v;
    for (auto& [pr, idx] : m) v.push_back(idx.rows());
    if (v.empty()) return 0.0;
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? (double)v[v.size() / 2] : 0.5 * (v[v.size() / 2 - 1] + v[v.size() / 2]);
  };
  long long inl_root = 0;
  for (auto& [pr, idx] : root) inl_root += idx.rows();

  auto ps = [&](double t) { return np / std::max(t, 1e-9); };

  // Stays a valid JSON value when the archive has no photographs.
  std::string variants = "null";
  if (!paths.empty()) {
    brasken::Settings bs;
    bs.FEATURE_SIDE = side;
    std::vector<fennik::ImageFeatures> strong(paths.size()), spread(paths.size());
    parallel_for(paths.size(), workers, [&](size_t i) {
      const auto meta = brasken::read_meta(bs, paths[i]);
      // The slot then stays default-built, which keeps later images at the indices that pairs
      // uses.
      if (!meta) return;
      auto fill = [&](fennik::ImageFeatures& f, std::optional<brasken::Features> got) {
        if (!got) return;
        f.des = got->des;
        f.pts = cv::Mat((int)got->pts.size(), 2, CV_32F);
        for (int r = 0; r < f.pts.rows; ++r) {
          f.pts.at<float>(r, 0) = got->pts[(size_t)r].x;
          f.pts.at<float>(r, 1) = got->pts[(size_t)r].y;
        }
        f.present = true;
      };
      // Detectors are made per image, so concurrent workers share none. The first is capped at
      // nfeat keypoints; the second is uncapped and the cap goes to the spreading function
      // instead.
      auto capped = cv::SIFT::create(nfeat), all = cv::SIFT::create(0);
      fill(strong[i], brasken::compute_features(bs, *meta, capped.get()));
      fill(spread[i], brasken::compute_features_spread(bs, *meta, all.get(), nfeat));
    });
    variants = "{";
    const char* sep = "";
    // v encodes both choices: 0 and 1 use the strongest set, 2 and 3 the spread one, and odd
    // values switch to RootSIFT.
    for (int v = 0; v < 4; ++v) {
      fennik::MatchParams mp;
      mp.root_sift = v % 2 == 1;
      const auto& fs = v < 2 ? strong : spread;
      const auto m = fennik::match_all(
          fs, pairs, quiet, nullptr, [] { return 1e9; }, mp);
      long long inl = 0;
      for (auto& [pr, idx] : m) inl += idx.rows();
      char buf[256];
      std::snprintf(buf, sizeof buf,
                    "%s\"%s%s\": {\"accepted\": %zu, \"inliers\": %lld, \"median_inliers\": %.1f}",
                    sep, v < 2 ? "strongest" : "spread", mp.root_sift ? "_rootsift" : "_sift",
                    m.size(), inl, median_inliers(m));
      variants += buf;
      sep = ", ";
    }
    variants += "}";
  }
  // Speedups are the other method's time over the engine's, so 6 s against 2 s prints 3.00;
  // without rows the agreement shares print 1.
  std::printf(
      "{\"pairs\": %zu, \"images\": %d, \"cores\": %u, \"workers\": %d, \"opencv_threads\": %d, "
      "\"avx2\": %s, \"knn_pairs_per_s\": {\"nearest2\": %.2f, \"bf\": %.2f, \"flann\": %.2f}, "
      "\"knn_speedup_vs_bf\": %.2f, \"knn_speedup_vs_flann\": %.2f, "
      "\"one_pair_one_thread_s\": {\"nearest2\": %.4f, \"bf\": %.4f, \"ratio\": %.2f}, "
      "\"rows\": %lld, \"same_selection_as_bf\": %.6f, \"flann_same_as_bf\": %.6f, "
      "\"match_pairs_per_s\": {\"match_all\": %.2f, \"former_bf_3_workers\": %.2f}, "
      "\"match_speedup\": %.2f, \"accepted\": {\"match_all\": %zu, \"former\": %lld}, "
      "\"inliers\": {\"match_all\": %lld, \"former\": %lld}, "
      "\"median_inliers\": {\"sift\": %.1f, \"root_sift\": %.1f}, "
      "\"root_sift\": {\"accepted\": %zu, \"inliers\": %lld, \"pairs_per_s\": %.2f}, "
      "\"variants\": %s}\n",
      np, nimg, cores, workers, cv_threads, nearest2_uses_avx2() ? "true" : "false", ps(t_new),
      ps(t_bf), ps(t_fl), t_bf / std::max(t_new, 1e-9), t_fl / std::max(t_new, 1e-9), one_new,
      one_bf, one_bf / std::max(one_new, 1e-9), rows, rows ? (double)same_bf / rows : 1.0,
      rows ? (double)same_fl / rows : 1.0, ps(t_all), ps(t_old), t_old / std::max(t_all, 1e-9),
      got.size(), acc_old, inl_new, inl_old, median_inliers(got), median_inliers(root), root.size(),
      inl_root, ps(t_root), variants.c_str());
  return 0;
}
