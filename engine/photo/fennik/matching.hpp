#pragma once
// Pair matching: SIFT ratio test over an exact two-nearest-neighbour search and a robust
// fundamental matrix per candidate pair, on a pool of workers sized to the processors
// (three at least), resumable through the host's checkpoint store.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "base/callbacks.hpp"
#include "photo/fennik/types.hpp"

namespace velmora::fennik {

struct MatchParams {
  double ratio = 0.8;        // best distance strictly below ratio x second best
  int min_putative = 40;     // fewer ratio-test matches reject the pair untested
  double f_threshold = 1.5;  // pixels
  double f_confidence = 0.999;
  int f_iterations = 10000;
  int min_inliers = 30;
  // Pair workers; 0 sizes the pool to the processors, three at least. Each pair runs
  // on one thread, so the result does not depend on the count.
  int workers = 0;
  // Match RootSIFT descriptors (each row L1-normalised, then its square root taken)
  // instead of the descriptors as given. Off: the plain L2 ratio test.
  bool root_sift = false;
};

// Version of the pair matching; with the match choices it goes into the fingerprint of
// stored matches, so that matches made otherwise are never resumed.
inline constexpr int kMatchVersion = 2;

// The match choices as text ("matches v2 ratio 0.8 ... sift").
std::string match_key_text(const MatchParams& p);

// RootSIFT of each row (float): L1-normalised, square root taken; an all-zero row stays
// zero. Negative values are taken by magnitude.
cv::Mat root_sift(const cv::Mat& des);

// The robust fundamental-matrix test of a pair's putative matches `good` (query rows of
// `pa`, train rows of `pb`; keypoint positions, x and y in the first two columns, any
// depth read as float): the inlier rows in match order, or nothing when no model is found
// or fewer than `p.min_inliers` agree. Seeds the calling thread's OpenCV random generator
// with the pair's seed.
std::optional<MatchIdx> fundamental_inliers(const std::vector<cv::DMatch>& good, const cv::Mat& pa,
                                            const cv::Mat& pb, int i, int j, const MatchParams& p);

// The pool size match_all uses for `requested` workers.
int match_workers(int requested);

// For every query descriptor whose nearest train descriptor is strictly nearer than
// `ratio` times the second nearest (L2, exact; a distance tie goes to the lower train
// index), the match (query row, nearest train row, distance), in query order. Rows with
// fewer than two train descriptors are skipped. Any depth is read as float.
std::vector<cv::DMatch> ratio_matches(const cv::Mat& query, const cv::Mat& train, double ratio);

// The host's checkpoint store for the stage "matching", as seen by match_all. Save,
// partial and done may throw OSError, which match_all swallows; anything else ends it.
class MatchStore {
 public:
  struct State {
    PairMatches out;
    std::vector<Pair> tried;
  };
  virtual ~MatchStore() = default;
  // Whether stored results may be looked up (a checkpoint and a non-empty key).
  virtual bool resumable() = 0;
  virtual std::optional<State> load() = 0;
  // Whether results are written (a checkpoint, a key and an active checkpoint).
  virtual bool writes() = 0;
  virtual void save(const PairMatches& out, const std::vector<Pair>& tried) = 0;
  virtual void partial(long long tried, long long total) = 0;
  virtual void done() = 0;
};

// Matches one pair: the accepted inlier rows, or nothing. Uses (and seeds) the calling
// thread's OpenCV random generator.
std::optional<MatchIdx> match_pair(const ImageFeatures& a, const ImageFeatures& b, int i, int j,
                                   const MatchParams& p = {});

// The seed of a pair's robust estimation, brought into the generator's 32-bit range.
int pair_seed(int i, int j);

// `save_interval` gives MATCH_SAVE_S each time it is checked. `store` may be null.
// Pairs touching a photograph without features are rejected but not recorded as tried,
// so that a resumed run looks at them again once their photograph reads.
PairMatches match_all(const std::vector<ImageFeatures>& feats, const std::vector<Pair>& pairs,
                      const Progress& progress, MatchStore* store,
                      const std::function<double()>& save_interval, const MatchParams& p = {});

// The key the matches of RootSIFT descriptors are stored under, apart from the plain ones:
// a non-empty key with "|root_sift" appended; otherwise the key itself.
std::string match_record_key(const std::string& key, bool root_sift);

// Where each pair of `got` (in its order) stands in `pairs`, the caller's order: searched
// forward from where the previous one stood, pairs.size() when not found there.
std::vector<size_t> positions_in(const PairMatches& got, const std::vector<Pair>& pairs);

}  // namespace velmora::fennik
