#pragma once
// How many working images see each point: in front of the camera by more than 1 m and
// inside the frame less its margin (2 px left and top, 3 px right and bottom). No
// occlusion test.
#include <Eigen/Core>
#include <opencv2/core.hpp>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "dense/sorvil/view.hpp"

namespace velmora::pendrake {

// A working image's pinhole camera: camera coordinates (P - C) as a row times Rcw.
struct Cam {
  double fx = 0, fy = 0, cx = 0, cy = 0;
  Eigen::Matrix3d Rcw = Eigen::Matrix3d::Identity();
  Eigen::Vector3d C = Eigen::Vector3d::Zero();
  long long w = 0, h = 0;
};

// The pinhole camera of a working view.
Cam camera_of(const sorvil::View& v);

// Per point, the number of cameras that see it (points k at X[k], Y[k], Z[k]).
std::vector<std::int32_t> coverage_counts(const std::vector<Cam>& cams, const double* X,
                                          const double* Y, const double* Z, size_t n);

// Per point, 1 where at least min_cover cameras see it, else 0.
std::vector<std::uint8_t> covered(const std::vector<Cam>& cams, long long min_cover, const double* X,
                                  const double* Y, const double* Z, size_t n);

// The same for points given as three coordinate lists; ValueError unless the lists are
// of one length.
std::vector<std::uint8_t> covered(const std::vector<Cam>& cams, long long min_cover, const std::vector<double>& X,
                                  const std::vector<double>& Y, const std::vector<double>& Z);
// The vertex test on a block grid: CV_8U, 1 where at least min_cover cameras see the
// block's point (X, Y CV_64F; Z CV_32F).
cv::Mat coverage_mask(const std::vector<Cam>& cams, long long min_cover, const cv::Mat& X,
                      const cv::Mat& Y, const cv::Mat& Z);

}  // namespace velmora::pendrake
