#pragma once
// Photograph sizes from the file headers, and radial undistortion to the pinhole model
// with a small shared cache of resampling maps.
#include <opencv2/core.hpp>

#include <array>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace velmora::lumarch {

// (W, H) per photograph as OpenCV's default decoding delivers it (EXIF orientations 5 to
// 8 swap the sides), from the header and EXIF block only. A file that cannot be read
// gets (2 cx, 2 cy): the principal point is no image centre, so that is a last resort.
// IndexError when a fallback needs a principal point that is not there.
std::vector<std::array<double, 2>> image_sizes(const std::vector<std::string>& paths,
                                               std::span<const double> cx,
                                               std::span<const double> cy);

// Decoded size, intrinsics rounded to 3 decimals and distortion terms to 6 (half to even
// on the exact binary value, as Python's round).
struct UndistKey {
  long long w = 0, h = 0;
  double cx = 0, cy = 0, f = 0, k1 = 0, k2 = 0;
  bool operator==(const UndistKey&) const = default;
};
UndistKey undist_key(int w, int h, double cx, double cy, double f, double k1, double k2);

struct UndistMaps {
  cv::Mat map_x, map_y;  // float32 (h, w): source position of each output pixel centre
};

// Maps for an image of w x h pixels decoded at scale sc of the full-resolution camera:
// a pixel centre's undistorted normalised position, distorted by 1 + k1 r^2 + k2 r^4,
// taken back to the decoded image. float32 throughout.
UndistMaps build_undistort_maps(int w, int h, double cx, double cy, double f, double k1, double k2,
                                double sc);

// At most `capacity` map pairs, first in first out: a hit does not refresh an entry. The
// lock covers only the lookup and the insertion; maps are never written once stored.
class UndistortCache {
 public:
  explicit UndistortCache(size_t capacity = 6) : cap_(capacity) {}
  std::shared_ptr<const UndistMaps> find(const UndistKey& key) const;
  // An entry under the same key takes the new maps and keeps its place.
  void insert(const UndistKey& key, std::shared_ptr<const UndistMaps> maps);
  std::vector<UndistKey> keys() const;  // in insertion order

 private:
  size_t cap_;
  mutable std::mutex mu_;
  std::list<std::pair<UndistKey, std::shared_ptr<const UndistMaps>>> items_;
};

// The process's one cache.
UndistortCache& undistort_cache();

// The pinhole image of a photograph decoded at any scale of its full width `full_width`
// (asked for only on a cache miss): same size, channels and type; pixels whose source
// lies outside the input become 0.
cv::Mat radial_undistort(const cv::Mat& img, double cx, double cy, double f, double k1, double k2,
                         const std::function<double()>& full_width, UndistortCache& cache);

}  // namespace velmora::lumarch
