#pragma once
// SIFT features of one photograph, detected on a reduced grey decode and returned at
// undistorted positions in full-resolution pixels.
#include <optional>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/features2d.hpp>

#include "photo/brasken/meta.hpp"

namespace velmora::brasken {

// Fewer keypoints than this and a photograph gives no features.
inline constexpr int MIN_KEYPOINTS = 20;

// What one detection of compute_features holds at its peak at a working side of `side`
// pixels: the half-resolution decode, the working image and SIFT's scale space (the
// image doubled, six blurred levels and five differences an octave, about 235 bytes a
// working pixel), DETECTOR_BYTES_PX bytes a pixel of the side squared. That is the peak
// resident memory one detection adds on 4:3 photographs (177 bytes at sides 1200 to
// 3200), the most pixels a working side holds among drone frames; 3:2 frames take 157.
// The feature pools of the 2D mosaic and of the reconstruction are sized by it.
inline constexpr double DETECTOR_BYTES_PX = 180.0;
long long detector_bytes(long long side);

struct Features {
  std::vector<cv::Point2f> pts;  // full-resolution pixels, undistorted when m.dewarp
  cv::Mat des;                   // n x 128 CV_32F, row i belongs to pts[i]
  double mean = 0.0;             // mean grey level of the working image
};

// Decodes m.path in grey at half resolution (EXIF orientation applied), shrinks it with
// INTER_AREA so its long side is at most s.FEATURE_SIDE, runs SIFT and maps the keypoints
// to full-resolution pixels of m.w (undistorted under cam_matrix(m) when m.dewarp).
// Reads m.path, m.w, m.h and m.dewarp only.
//
// `sift`: the caller's detector (used by this thread only); null makes a fresh
// cv::SIFT with `nfeat` features (0: no cap).
// Returns nothing when the file cannot be decoded (mean 0) or gives fewer than
// MIN_KEYPOINTS keypoints or no descriptors; `mean_out`, when given, receives the mean
// grey level in every case (0 when undecodable). Holds no lock and writes no shared
// state; safe on many threads at once. Detector and undistortion errors propagate
// (cv::Exception).
std::optional<Features> compute_features(const Settings& s, const MetaRecord& m,
                                         cv::Feature2D* sift, int nfeat = 0,
                                         double* mean_out = nullptr);

// Indices (ascending, so in detector order) of at most n keypoints spread over the image
// and over the detector's octaves: the image is cut into grid x grid cells, keypoints are
// bucketed by cell and octave, and the buckets give up their strongest responses in
// rounds, one each per round (strongest first within a round). All when n <= 0 or
// n >= size. On textures whose strongest responses are small, dense details (foliage),
// this keeps the coarser and the scattered keypoints that the strongest-n cap drops.
std::vector<int> spread_keypoints(const std::vector<cv::KeyPoint>& kp, int n, cv::Size image,
                                  int grid = 8);

// As compute_features, with the keypoints chosen by spread_keypoints instead of the
// detector's strongest-n cap: `sift` (the caller's, uncapped; null makes one) detects
// every keypoint, then describes the nfeat chosen ones (nfeat 0: all).
std::optional<Features> compute_features_spread(const Settings& s, const MetaRecord& m,
                                                cv::Feature2D* sift, int nfeat,
                                                double* mean_out = nullptr);

}  // namespace velmora::brasken
