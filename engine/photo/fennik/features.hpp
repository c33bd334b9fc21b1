#pragma once
// Feature extraction for the reconstruction: SIFT on a pool of workers sized to the
// processors (three at least), each with its own detector, reusing and storing
// per-photograph features through the host's store.
#include <opencv2/features2d.hpp>

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/callbacks.hpp"
#include "photo/fennik/types.hpp"

namespace velmora::fennik {

// extract_features' defaults: keypoints per photograph and the long side they are found on.
inline constexpr int kFeatureCount = 6000;
inline constexpr int kFeatureSide = 2400;
// The detector's contrast threshold: the library's own default, and the lower one that
// photographs of poor texture are extracted again with.
inline constexpr double kFeatureContrast = 0.04;
inline constexpr double kDenseContrast = 0.01;

// Version of the feature computation. Stored features carry it with the settings they were
// made with, so that features of an older version or of other settings are computed anew,
// never read as if they were current.
inline constexpr int kFeatureVersion = 2;

// What a photograph's features are made with: the keypoint count, the working image's long
// side, how the keypoints are chosen (the detector's strongest, or spread over the
// image and the octaves) and the detector's contrast threshold.
struct FeatureKey {
  int nfeat = kFeatureCount;
  int side = kFeatureSide;
  bool spread = false;
  int version = kFeatureVersion;
  double contrast = kFeatureContrast;
};

// The key as text, for fingerprints that must change with the features
// ("features v2 nfeat 6000 side 2400 strongest"; a contrast threshold other than the
// default adds " contrast 0.01").
std::string feature_key_text(const FeatureKey& k);

// The host's feature checkpoint as extract_features sees it. A location is opaque to the
// engine (null: nothing is stored for that photograph). save may throw OSError, which is
// ignored; any other error ends the extraction.
class FeatureStore {
 public:
  using Location = std::shared_ptr<void>;
  virtual ~FeatureStore() = default;
  virtual Location locate(size_t cam, const FeatureKey& key) = 0;
  // Stored features (possibly absent ones), or nothing when there is nothing to reuse.
  virtual std::optional<ImageFeatures> load(size_t cam, const Location& fp) = 0;
  virtual void save(const Location& fp, const ImageFeatures& f) = 0;
  // Whether a checkpoint object takes progress reports.
  virtual bool reports() = 0;
  virtual void partial(long long done, long long total) = 0;
};

// Computes one photograph's features with the calling worker's detector.
using ComputeFeatures = std::function<ImageFeatures(size_t cam, cv::SIFT& sift)>;

// One entry per camera, in camera order. Progress "  dac trung k/n" after every tenth
// image, store progress at the same counts and at the last image; a reuse line at the
// end. Photographs that could not be decoded are returned absent but never stored.
// When images fail, the error of the first failing one in camera order is raised after
// the running ones finished.
std::vector<ImageFeatures> extract_features(size_t n_cams, const FeatureKey& key,
                                            const ComputeFeatures& compute, FeatureStore& store,
                                            const Progress& progress, int workers = 0);

// The pool size extract_features uses for `requested` workers: that many when positive,
// else one per processor this process may use, as many as the free memory holds at
// `side` (each worker's scale space), three at least. Every photograph is computed by
// one worker alone, so the features do not depend on the count.
int feature_workers(int requested, int side = kFeatureSide);
// The same rule for `cpus` processors and `free_bytes` of free memory (none: unknown,
// the processors alone decide).
int feature_workers(int requested, int side, int cpus, std::optional<long long> free_bytes);
// What one worker holds at a working side of `side` pixels: brasken's estimate of one
// detection (its scale space and the decoded photograph).
long long feature_worker_bytes(int side);

// What the feature computation reads of a photograph.
struct FeatureMeta {
  std::string path;
  int w = 0, h = 0;
  std::optional<std::array<double, 9>> dewarp;  // (fx, fy, dcx, dcy, k1, k2, p1, p2, k3)
};

// brasken's feature computation of one photograph (grey half-size decode shrunk to a
// long side of at most `feature_side`, SIFT, keypoints in full-resolution pixels,
// undistorted when the photograph has lens data). Absent when fewer than 20 keypoints
// are found; absent with `unreadable` set when the file does not decode or changed
// while it was read (a photograph still being copied).
//
// `spread` > 0: the keypoints are chosen by brasken's spread_keypoints (at most `spread`
// of them, over the image and the octaves) from all that an uncapped detector of the
// calling thread finds; `sift` is then not used.
ImageFeatures compute_features(const FeatureMeta& m, cv::SIFT& sift, long long feature_side,
                               int spread = 0);

// extract_features of the photographs `metas` by compute_features at the key's side; a
// spread key chooses key.nfeat keypoints by the spread rule, a strongest one takes the
// detector's strongest.
std::vector<ImageFeatures> extract_features(const std::vector<FeatureMeta>& metas,
                                            const FeatureKey& key, FeatureStore& store,
                                            const Progress& progress, int workers = 0);

}  // namespace velmora::fennik
