#pragma once
// Fast 2D mode, before the adjustment: which photograph pairs to match, the match of one
// pair in map metres with a robust similarity, the opposite-direction pair filter and
// the connected groups of the pair graph.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <Eigen/Core>
#include <opencv2/core.hpp>
#include <opencv2/features2d.hpp>

#include "photo/brasken/settings.hpp"

namespace velmora::brasken {

// Points in map metres, one (E, N) row each.
using Points2 = Eigen::Matrix<double, Eigen::Dynamic, 2, Eigen::RowMajor>;
using PhotoPair = std::pair<long long, long long>;

// For every photograph, the nearest partner within its own reach in each of `sectors`
// direction sectors, then the nearest others until it has `neighbors`; the pairs (i < j)
// once each, sorted. `reach` belongs to the photograph that searches. ValueError when
// `reach` has another length than `xy`, `neighbors` is negative or `sectors` below 1.
std::vector<PhotoPair> select_pairs(const Points2& xy, const Eigen::VectorXd& reach,
                                    long long neighbors, long long sectors = 8);

// Draws `size` distinct indices below `population`, in the order drawn.
using Choose = std::function<std::vector<long long>(long long population, long long size)>;
// An engine stream for runs that own their generator: repeatable from the seed.
Choose seeded_choice(std::uint64_t seed);

// The descriptor matcher of the fast 2D mode: randomised KD-trees (4 trees, 48 checks).
// The trees are built from a fixed seed for every train set, so a pair matches the same
// way whatever ran before it on the thread. Safe to share between threads.
class PairMatcher {
 public:
  PairMatcher();
  // The two nearest descriptors of `train` for every row of `query`; a train set of
  // fewer than two descriptors gives no neighbours at all.
  std::vector<std::vector<cv::DMatch>> knn2(const cv::Mat& query, const cv::Mat& train) const;

 private:
  cv::Ptr<cv::DescriptorMatcher> matcher_;
};

// An accepted pair: tie points as placed by photograph a and by photograph b (row for
// row), all RANSAC inliers before subsampling, the rotation (degrees, counterclockwise)
// of the similarity from b's placement onto a's, and how far it moves the common ground.
struct SimilarityMatch {
  Points2 qa, qb;
  long long n_inliers = 0;
  double rot_deg = 0.0;
  double disp = 0.0;
};

// Ratio-test matches of a's descriptors against b's, a RANSAC similarity from b's
// placement onto a's (s.RANSAC_TOL_M), rejected for fewer than 20 matches or 15 inliers,
// |rotation| above `max_rot` degrees or |scale - 1| above s.MAX_REL_SCALE. More inliers
// than s.PTS_PER_PAIR are subsampled through `choose` (called only then). Descriptors
// are CV_32F, one row per point of the matching world array.
std::optional<SimilarityMatch> match_pair_similarity(const Settings& s, const PairMatcher& flann,
                                                     const Points2& a_world, const cv::Mat& a_des,
                                                     const Points2& b_world, const cv::Mat& b_des,
                                                     double max_rot, const Choose& choose);

// One pair's similarity before its limits are applied: every RANSAC inlier (as placed by
// a and by b, row for row), the rotation (degrees, counterclockwise) and scale of the
// similarity from b's placement onto a's, and how far it moves the common ground.
struct PairSimilarity {
  Points2 qa, qb;
  long long n_inliers = 0;
  double rot_deg = 0.0;
  double scale = 1.0;
  double disp = 0.0;
};

// The ratio test and the RANSAC similarity of match_pair_similarity without its limits:
// nothing for fewer than 20 matches or no similarity at all. Draws nothing. The same as
// similarity_from_matches over ratio_matches: the matches read only the descriptors.
std::optional<PairSimilarity> measure_pair_similarity(const Settings& s, const PairMatcher& flann,
                                                      const Points2& a_world,
                                                      const cv::Mat& a_des,
                                                      const Points2& b_world,
                                                      const cv::Mat& b_des);

// A pair's ratio-test matches: (row of a, row of b), in a's row order.
struct RowMatch {
  std::int32_t a = 0, b = 0;
};
using RowMatches = std::vector<RowMatch>;

// The two-nearest-neighbour search of a's descriptors against b's and the ratio test
// (nearest below 0.75 of the second).
RowMatches ratio_matches(const PairMatcher& flann, const cv::Mat& a_des, const cv::Mat& b_des);

// PairMatcher's search against one train set, its index built once for every query: the
// same trees (from the same seed) and the same two nearest neighbours, with the distances
// as the matcher gives them. Keeps a copy of the train set. Searching is safe from many
// threads at once.
class TrainIndex {
 public:
  explicit TrainIndex(const cv::Mat& train);
  ~TrainIndex();
  std::vector<std::vector<cv::DMatch>> knn2(const cv::Mat& query) const;

 private:
  cv::Mat train_;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// ratio_matches against a prepared train set: the same matches.
RowMatches ratio_matches(const TrainIndex& b, const cv::Mat& a_des);

// The RANSAC similarity of measure_pair_similarity from given matches and placements:
// nothing for fewer than 20 matches or no similarity at all. IndexError for a match
// outside its world array.
std::optional<PairSimilarity> similarity_from_matches(const Settings& s, const Points2& a_world,
                                                      const Points2& b_world,
                                                      const RowMatches& matches);

// The limits of match_pair_similarity on a measured pair (fewer than 15 inliers, rotation
// above `max_rot`, scale off by more than s.MAX_REL_SCALE) and its subsampling through
// `choose`: match_pair_similarity is this after measure_pair_similarity.
std::optional<SimilarityMatch> accept_pair_similarity(const Settings& s, const PairSimilarity& m,
                                                      double max_rot, const Choose& choose);

// An opposite-direction candidate as the filter sees it: the pair's first photograph and
// its relative rotation in degrees.
struct OppositeCandidate {
  long long i = 0;
  double rot_deg = 0.0;
};
struct OppositeKept {
  std::vector<std::size_t> kept;  // positions in the candidate list, in order
  double median_deg = 0.0;        // of the direction-signed rotations; 0 without candidates
};
// Keeps the candidates whose rotation signed by dirs[i] lies within `tol` degrees of the
// median of all of them. IndexError for an i outside `dirs`.
OppositeKept filter_opposite(const std::vector<OppositeCandidate>& cands,
                             const std::vector<double>& dirs, double tol);

// Connected groups of the pair graph over n photographs: labels 0, 1, ... in the order
// the groups are first met from photograph 0 upwards. IndexError for an index outside n.
std::vector<long long> match_components(long long n, const std::vector<PhotoPair>& edges);

}  // namespace velmora::brasken
