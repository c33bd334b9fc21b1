/*
 * Finds which photographs overlap and how they lie relative to each other. select_pairs proposes
 * pairs from positions; descriptors are then matched through a PairMatcher or a prebuilt
 * TrainIndex, and the surviving rows go to similarity_from_matches, whose estimate
 * accept_pair_similarity gates and thins. filter_opposite and match_components work on the results
 * of many pairs. Random steps of the index builds and of seeded_choice start from fixed or given
 * seeds, so results do not depend on what ran earlier on the thread's generator.
 */
#include "photo/brasken/mosaic/pairs.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <numeric>
#include <random>
#include <string>

#include <opencv2/calib3d.hpp>
#include <opencv2/flann.hpp>

#include "base/errors.hpp"

namespace velmora::brasken {

// Picks up to `neighbors` partners per photograph, first the nearest in each direction sector and
// then the nearest of the rest. The radius tested is that of the photograph doing the choosing, so
// a pair enters if either end selects it.
std::vector<PhotoPair> select_pairs(const Points2& xy, const Eigen::VectorXd& reach,
                                    long long neighbors, long long sectors) {
  const Eigen::Index n = xy.rows();
  if (reach.size() != n)
    throw ValueError("reach holds " + std::to_string(reach.size()) + " radii for " +
                     std::to_string(n) + " photographs");
  if (neighbors < 0) throw ValueError("neighbors must not be negative");
  if (sectors < 1) throw ValueError("sectors must be at least 1");
  const double width = 2.0 * M_PI / (double)sectors;
  std::vector<PhotoPair> out;
  std::vector<long long> cand, chosen, sec;
  std::vector<double> dist((size_t)n);
  std::vector<char> seen((size_t)sectors), taken((size_t)n);
  for (Eigen::Index i = 0; i < n; ++i) {
    cand.clear();
    for (Eigen::Index j = 0; j < n; ++j) {
      double dx = xy(j, 0) - xy(i, 0), dy = xy(j, 1) - xy(i, 1);
      // The infinite distance to itself fails the strict comparison below even for an infinite
      // reach.
      dist[(size_t)j] = j == i ? HUGE_VAL : std::sqrt(dx * dx + dy * dy);
      // NaN on either side is no candidate.
      if (dist[(size_t)j] < reach[i]) cand.push_back(j);
    }
    if (cand.empty()) continue;
    // Everything after this relies on ascending distance; equal distances keep index order.
    std::stable_sort(cand.begin(), cand.end(),
                     [&](long long a, long long b) { return dist[(size_t)a] < dist[(size_t)b]; });
    sec.resize(cand.size());
    for (size_t c = 0; c < cand.size(); ++c) {
      long long j = cand[c];
      // atan2 gives +pi for due west with a +0 northing difference: the modulo puts it
      // into sector 0 with -pi.
      double a = std::atan2(xy(j, 1) - xy(i, 1), xy(j, 0) - xy(i, 0));
      // With 4 sectors the width is pi/2: due east has angle 0 and gives 2, while +pi gives 4,
      // which wraps to 0.
      sec[c] = (long long)((a + M_PI) / width) % sectors;
    }
    chosen.clear();
    std::fill(seen.begin(), seen.end(), 0);
    // Candidates come nearest first, so the first one seen in a sector is its nearest.
    for (size_t c = 0; c < cand.size(); ++c)
      if (!seen[(size_t)sec[c]]) {
        seen[(size_t)sec[c]] = 1;
        chosen.push_back(cand[c]);
      }
    for (long long j : chosen) taken[(size_t)j] = 1;
    // Fills the places left over by distance alone, whatever the sector.
    for (long long j : cand) {
      if ((long long)chosen.size() >= neighbors) break;
      if (taken[(size_t)j]) continue;
      taken[(size_t)j] = 1;
      chosen.push_back(j);
    }
    // All marks set above belong to candidates, so this clears them without touching the whole
    // array for each photograph.
    for (long long j : cand) taken[(size_t)j] = 0;
    // More sectors may be occupied than places exist. With 7 occupied and neighbors = 5, the two
    // farthest sector winners drop out, because chosen is still in distance order.
    if ((long long)chosen.size() > neighbors) chosen.resize((size_t)neighbors);
    for (long long j : chosen)
      out.emplace_back(std::min<long long>(i, j), std::max<long long>(i, j));
  }
  // A pair selected from both ends occurs twice; sorting makes the copies adjacent for unique.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// Returns a sampler without replacement. Copies of it share one generator, so a draw depends on
// the seed and on all calls made before it, through any copy. The standard leaves the
// distribution's algorithm open, so another standard library may draw differently.
Choose seeded_choice(std::uint64_t seed) {
  auto gen = std::make_shared<std::mt19937_64>(seed);
  return [gen](long long population, long long size) {
    if (size < 0 || size > population)
      throw ValueError("cannot take a larger sample than population when replace is false");
    // Partial Fisher-Yates: the first `size` slots are the draw, in draw order.
    std::vector<long long> idx((size_t)population);
    std::iota(idx.begin(), idx.end(), 0LL);
    // For population 5 and size 2, slot 0 swaps with one of 0 to 4, then slot 1 with one of 1 to
    // 4. A drawn value is out of reach of later swaps, so none repeats.
    for (long long k = 0; k < size; ++k) {
      std::uniform_int_distribution<long long> pick(k, population - 1);
      std::swap(idx[(size_t)k], idx[(size_t)pick(*gen)]);
    }
    idx.resize((size_t)size);
    return idx;
  };
}

namespace {
// Every KD-tree build starts from this state of the thread's generator.
constexpr std::uint64_t kTreeSeed = 0x5eed;
}  // namespace

// Four trees and 48 checks, the same numbers TrainIndex uses; they must stay equal for both routes
// to search alike.
PairMatcher::PairMatcher()
    : matcher_(cv::makePtr<cv::FlannBasedMatcher>(cv::makePtr<cv::flann::KDTreeIndexParams>(4),
                                                  cv::makePtr<cv::flann::SearchParams>(48))) {}

// Two nearest train rows per query row. The result is empty, not an error, when there is too
// little to search.
std::vector<std::vector<cv::DMatch>> PairMatcher::knn2(const cv::Mat& query,
                                                       const cv::Mat& train) const {
  std::vector<std::vector<cv::DMatch>> knn;
  // The index cannot answer two neighbours from fewer than two descriptors.
  if (query.empty() || train.rows < 2) return knn;
  // The trees shuffle with the thread's OpenCV generator: seed it for this index and
  // give the thread its own state back afterwards.
  cv::RNG saved = cv::theRNG();
  cv::theRNG() = cv::RNG(kTreeSeed);
  try {
    matcher_->knnMatch(query, train, knn, 2);
  } catch (...) {
    // The thread's generator must be restored on failure as well, or later random steps would
    // continue from the fixed seed.
    cv::theRNG() = saved;
    throw;
  }
  cv::theRNG() = saved;
  return knn;
}

// Keeps a match when its best distance is clearly below the second best: 30 against 50 passes
// (limit 37.5), 40 against 50 does not. Two zero distances fail as well, since the comparison is
// strict.
RowMatches ratio_matches(const PairMatcher& flann, const cv::Mat& a_des, const cv::Mat& b_des) {
  RowMatches good;
  for (const auto& m : flann.knn2(a_des, b_des))
    if (m.size() == 2 && (double)m[0].distance < 0.75 * (double)m[1].distance)
      good.push_back({(std::int32_t)m[0].queryIdx, (std::int32_t)m[0].trainIdx});
  return good;
}

struct TrainIndex::Impl {
  std::unique_ptr<cv::flann::Index> index;
};

// The descriptors are cloned because the index refers to their memory while searching, so the
// caller may change or release its own matrix.
TrainIndex::TrainIndex(const cv::Mat& train) : train_(train.clone()), impl_(new Impl) {
  if (train_.rows < 2) return;  // no two neighbours to answer
  // As the matcher builds its index for a train set: from the fixed seed, on this
  // thread's generator, which gets its own state back.
  cv::RNG saved = cv::theRNG();
  cv::theRNG() = cv::RNG(kTreeSeed);
  try {
    impl_->index = std::make_unique<cv::flann::Index>(train_, cv::flann::KDTreeIndexParams(4));
  } catch (...) {
    cv::theRNG() = saved;
    throw;
  }
  cv::theRNG() = saved;
}

TrainIndex::~TrainIndex() = default;

// Gives the same form of result as PairMatcher::knn2 without rebuilding the trees for each query
// set.
std::vector<std::vector<cv::DMatch>> TrainIndex::knn2(const cv::Mat& query) const {
  std::vector<std::vector<cv::DMatch>> knn;
  if (query.empty() || !impl_->index) return knn;
  cv::Mat indices(query.rows, 2, CV_32SC1), dists(query.rows, 2, CV_32FC1);
  impl_->index->knnSearch(query, indices, dists, 2, cv::flann::SearchParams(48));
  // The matcher's distances: the square roots of the index's squared ones.
  knn.resize((size_t)indices.rows);
  for (int r = 0; r < indices.rows; ++r)
    for (int c = 0; c < indices.cols; ++c) {
      const int idx = indices.at<int>(r, c);
      // A negative index marks a neighbour that was not found. Leaving it out makes the row
      // shorter than two, and the ratio test then drops it.
      if (idx >= 0) knn[(size_t)r].emplace_back(r, idx, 0, std::sqrt(dists.at<float>(r, c)));
    }
  return knn;
}

// The same test as for the matcher, and it needs true distances: squared values 36 and 49 would
// pass at 0.75, but their roots 6 and 7 do not.
RowMatches ratio_matches(const TrainIndex& b, const cv::Mat& a_des) {
  RowMatches good;
  for (const auto& m : b.knn2(a_des))
    if (m.size() == 2 && (double)m[0].distance < 0.75 * (double)m[1].distance)
      good.push_back({(std::int32_t)m[0].queryIdx, (std::int32_t)m[0].trainIdx});
  return good;
}

std::optional<PairSimilarity> measure_pair_similarity(const Settings& s, const PairMatcher& flann,
                                                      const Points2& a_world,
                                                      const cv::Mat& a_des,
                                                      const Points2& b_world,
                                                      const cv::Mat& b_des) {
  // Matches carry descriptor rows that are used directly as point rows, so the counts must agree.
  if (a_des.rows != a_world.rows() || b_des.rows != b_world.rows())
    throw ValueError("each descriptor row needs its point: " + std::to_string(a_des.rows) +
                     " and " + std::to_string(a_world.rows()) + ", " + std::to_string(b_des.rows) +
                     " and " + std::to_string(b_world.rows()));
  return similarity_from_matches(s, a_world, b_world, ratio_matches(flann, a_des, b_des));
}

std::optional<PairSimilarity> similarity_from_matches(const Settings& s, const Points2& a_world,
                                                      const Points2& b_world,
                                                      const RowMatches& good) {
  // Too few matches is a normal outcome and gives no result, unlike a match index out of range,
  // which throws.
  if (good.size() < 20) return std::nullopt;
  const int k = (int)good.size();
  cv::Mat qa(k, 1, CV_64FC2), qb(k, 1, CV_64FC2);
  for (int r = 0; r < k; ++r) {
    const RowMatch g = good[(size_t)r];
    if (g.a < 0 || g.a >= a_world.rows() || g.b < 0 || g.b >= b_world.rows())
      throw IndexError("match (" + std::to_string(g.a) + ", " + std::to_string(g.b) +
                       ") is outside " + std::to_string(a_world.rows()) + " and " +
                       std::to_string(b_world.rows()) + " points");
    qa.at<cv::Vec2d>(r) = {a_world(g.a, 0), a_world(g.a, 1)};
    qb.at<cv::Vec2d>(r) = {b_world(g.b, 0), b_world(g.b, 1)};
  }
  cv::Mat mask;
  // The points of b are the source and those of a the target, so rotation, scale and displacement
  // describe moving b onto a.
  cv::Mat A = cv::estimateAffinePartial2D(qb, qa, mask, cv::RANSAC, s.RANSAC_TOL_M, 3000, 0.995);
  if (A.empty()) return std::nullopt;
  const double a00 = A.at<double>(0, 0), a01 = A.at<double>(0, 1), a02 = A.at<double>(0, 2);
  const double a10 = A.at<double>(1, 0), a11 = A.at<double>(1, 1), a12 = A.at<double>(1, 2);
  PairSimilarity out;
  // The first column of the matrix is scale times (cos, sin) of the angle. A column (0, 2) means
  // 90 degrees and scale 2.
  out.rot_deg = std::atan2(a10, a00) * (180.0 / M_PI);
  out.scale = std::hypot(a00, a10);
  std::vector<int> in;
  // The mask has one entry per match; rows rejected by RANSAC are left out of the returned points.
  for (int r = 0; r < k; ++r)
    if (mask.at<uchar>(r)) in.push_back(r);
  const long long n_in = (long long)in.size();
  out.n_inliers = n_in;
  out.qa.resize(n_in, 2);
  out.qb.resize(n_in, 2);
  for (long long r = 0; r < n_in; ++r) {
    const cv::Vec2d pa = qa.at<cv::Vec2d>(in[(size_t)r]), pb = qb.at<cv::Vec2d>(in[(size_t)r]);
    out.qa(r, 0) = pa[0], out.qa(r, 1) = pa[1], out.qb(r, 0) = pb[0], out.qb(r, 1) = pb[1];
  }
  // The shift is taken midway between the two inlier centroids, because a02 and a12 alone give it
  // at the coordinate origin. At a coordinate of 500000, a scale of 1.001 by itself accounts for
  // 500 of the translation. Without inliers there is no mean to take.
  if (n_in > 0) {
    const Eigen::RowVector2d mid = (out.qa.colwise().mean() + out.qb.colwise().mean()) / 2.0;
    out.disp = std::hypot(a00 * mid[0] + a01 * mid[1] + a02 - mid[0],
                          a10 * mid[0] + a11 * mid[1] + a12 - mid[1]);
  }
  return out;
}

// Applies the limits on inliers, rotation and scale; values exactly on a limit pass. The reported
// n_inliers stays the full count even when the points are thinned.
std::optional<SimilarityMatch> accept_pair_similarity(const Settings& s, const PairSimilarity& m,
                                                      double max_rot, const Choose& choose) {
  const long long n_in = m.n_inliers;
  if (n_in < 15 || std::abs(m.rot_deg) > max_rot || std::abs(m.scale - 1.0) > s.MAX_REL_SCALE)
    return std::nullopt;
  SimilarityMatch out;
  out.n_inliers = n_in;
  out.rot_deg = m.rot_deg;
  out.disp = m.disp;
  // choose is called just for pairs above the limit, so the other pairs do not advance a seeded
  // generator.
  if (n_in > s.PTS_PER_PAIR) {
    std::vector<long long> pick = choose(n_in, s.PTS_PER_PAIR);
    out.qa.resize((Eigen::Index)pick.size(), 2);
    out.qb.resize((Eigen::Index)pick.size(), 2);
    for (size_t r = 0; r < pick.size(); ++r) {
      // The sampler is supplied by the caller, so its indices are checked before they address
      // rows.
      if (pick[r] < 0 || pick[r] >= n_in)
        throw IndexError("index " + std::to_string(pick[r]) + " is out of bounds for " +
                         std::to_string(n_in) + " inliers");
      out.qa.row((Eigen::Index)r) = m.qa.row(pick[r]);
      out.qb.row((Eigen::Index)r) = m.qb.row(pick[r]);
    }
  } else {
    out.qa = m.qa;
    out.qb = m.qb;
  }
  return out;
}

std::optional<SimilarityMatch> match_pair_similarity(const Settings& s, const PairMatcher& flann,
                                                     const Points2& a_world, const cv::Mat& a_des,
                                                     const Points2& b_world, const cv::Mat& b_des,
                                                     double max_rot, const Choose& choose) {
  auto m = measure_pair_similarity(s, flann, a_world, a_des, b_world, b_des);
  if (!m) return std::nullopt;
  return accept_pair_similarity(s, *m, max_rot, choose);
}

// Keeps candidates whose rotation, multiplied by the direction value of photograph i, lies within
// tol of the median of all such products. Rotations 3 and -3 with directions 1 and -1 both become
// 3 and agree. The result holds ascending positions in cands.
OppositeKept filter_opposite(const std::vector<OppositeCandidate>& cands,
                             const std::vector<double>& dirs, double tol) {
  OppositeKept out;
  if (cands.empty()) return out;
  std::vector<double> signed_rot;
  signed_rot.reserve(cands.size());
  bool nan = false;
  for (const auto& c : cands) {
    if (c.i < 0 || c.i >= (long long)dirs.size())
      throw IndexError("photograph " + std::to_string(c.i) + " has no flight direction (" +
                       std::to_string(dirs.size()) + " given)");
    signed_rot.push_back(c.rot_deg * dirs[(size_t)c.i]);
    nan = nan || std::isnan(signed_rot.back());
  }
  // The median search reorders its input, while signed_rot must stay aligned with cands for the
  // final test.
  std::vector<double> v = signed_rot;
  const size_t h = v.size() / 2;
  double med;
  if (nan) {
    // Comparisons with NaN are false, so one NaN leaves kept empty. It also must not reach
    // nth_element, which needs a consistent ordering.
    med = NAN;  // a median over a NaN is NaN, as numpy's
  } else {
    std::nth_element(v.begin(), v.begin() + (long)h, v.end());
    med = v[h];
    // After nth_element the lower half holds the smaller values, so its maximum is the other
    // middle one. For 1, 9, 3, 4 that is 3, and the median is 3.5.
    if (v.size() % 2 == 0) med = (*std::max_element(v.begin(), v.begin() + (long)h) + med) / 2.0;
  }
  out.median_deg = med;
  for (size_t c = 0; c < signed_rot.size(); ++c)
    if (std::abs(signed_rot[c] - med) <= tol) out.kept.push_back(c);
  return out;
}

// Labels photographs by connected component, numbering components by their lowest photograph. For
// n = 4 and the single edge (1, 3) the labels are 0, 1, 2, 1. Photographs without edges get labels
// of their own.
std::vector<long long> match_components(long long n, const std::vector<PhotoPair>& edges) {
  if (n < 0) throw ValueError("negative photograph count");
  std::vector<long long> parent((size_t)n);
  std::iota(parent.begin(), parent.end(), 0LL);
  auto find = [&](long long x) {
    while (parent[(size_t)x] != x) {
      parent[(size_t)x] = parent[(size_t)parent[(size_t)x]];
      x = parent[(size_t)x];
    }
    return x;
  };
  for (const auto& [i, j] : edges) {
    if (i < 0 || i >= n || j < 0 || j >= n)
      throw IndexError("pair (" + std::to_string(i) + ", " + std::to_string(j) + ") is outside " +
                       std::to_string(n) + " photographs");
    long long rj = find(j), ri = find(i);
    // When both ends already share a root this assigns the root to itself, so duplicate edges and
    // self-pairs change nothing.
    parent[(size_t)ri] = rj;
  }
  std::vector<long long> label((size_t)n, -1), out((size_t)n);
  long long next = 0;
  for (long long x = 0; x < n; ++x) {
    long long r = find(x);
    // The ascending scan hands out a new number at the first member of a component, so labels run
    // from 0 without gaps, whichever photograph became the root.
    if (label[(size_t)r] < 0) label[(size_t)r] = next++;
    out[(size_t)x] = label[(size_t)r];
  }
  return out;
}

}  // namespace velmora::brasken
