#pragma once
// Reduced, undistorted, locally normalised grey images of the photographs, and their
// mean brightness.
#include <opencv2/core.hpp>

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace velmora::lumarch {

// What the grey set needs of the photograph-metadata side, asked per camera in order.
struct GrayHost {
  virtual ~GrayHost() = default;
  // Reads the photograph's metadata (its errors propagate); true when it has dewarp data.
  virtual bool has_dewarp(size_t i) = 0;
  // The dewarp remap pair for the decoded size (asked only after has_dewarp said true).
  virtual std::pair<cv::Mat, cv::Mat> dewarp_maps(size_t i, int ww, int hh) = 0;
  // The record's radial correction of a decoded image.
  virtual cv::Mat radial(size_t i, const cv::Mat& img) = 0;
  // Full-size width of camera i.
  virtual double full_width(size_t i) = 0;
};

struct GrayEntry {
  cv::Mat g;      // float32, (I - mu) / (sigma + 4)
  double sc = 0;  // grey width / full width
};

// The largest of 2, 4, 8 whose reduced ground pixel stays within 1.5 target (all tested),
// else 1.
int gray_reduction(double gsd, double target);

// Mean over rows [0.2 h, 0.8 h) and columns [0.2 w, 0.8 w), truncated bounds; double.
double central_mean(const cv::Mat& img);

// (I - mu) / (sigma + 4) with a Gaussian of sigma 3 px for mu and sigma.
cv::Mat normalise_gray(const cv::Mat& a32);

// Working images of the grey set (the dewarped decode, its float copy, normalise_gray's
// intermediates), reused from one photograph to the next.
struct GrayScratch {
  cv::Mat u, a, mu, d2, var;
};
// The same, its intermediate images kept in `w` (the result is a new image).
cv::Mat normalise_gray(const cv::Mat& a32, GrayScratch& w);

struct GraySet {
  std::vector<std::optional<GrayEntry>> gray;
  std::vector<double> means;
};

// Decodes each photograph at 1/k (k from the camera's ground pixel over `ground` and the
// target), undistorts by dewarp maps or the record's radial terms, normalises. A photo
// the decoder cannot read gives nothing and mean 0. The metadata is read in camera order
// first; the photographs are then prepared on `workers` threads (the host's calls may
// come from any of them), the first error in camera order raised.
GraySet prepare_gray(const std::vector<std::string>& paths, std::span<const double> cz,
                     std::span<const double> f, double ground, double target, GrayHost& host,
                     int workers = 1);

// The grey set of a reconstruction: camera heights taken from `C` (x, y, z per
// photograph), the ground height asked of `ground` once C and the focal lengths `f` are
// checked to cover the photographs (ValueError otherwise), on up to six threads.
GraySet prepare_gray(const std::vector<std::string>& paths, std::span<const double> C,
                     std::span<const double> f, const std::function<double()>& ground,
                     double target, GrayHost& host);

// Means of the 1/8 decodes (0 for a photograph the decoder cannot read).
std::vector<double> image_means(const std::vector<std::string>& paths);

}  // namespace velmora::lumarch
