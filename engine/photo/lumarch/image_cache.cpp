#include "photo/lumarch/image_cache.hpp"

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>

namespace velmora::lumarch {

int reduction(double res, double cam_z, double zg, double f) {
  double h = cam_z - zg;
  if (h < 1.0) h = 1.0;
  const double gsd = h / f;
  const double ratio = res / std::max(gsd, 1e-6);
  if (ratio < 2) return 1;
  if (ratio < 4) return 2;
  if (ratio < 8) return 4;
  return 8;
}

cv::Mat decode_reduced(const std::string& path, int k) {
  const int flag = k == 2   ? cv::IMREAD_REDUCED_COLOR_2
                   : k == 4 ? cv::IMREAD_REDUCED_COLOR_4
                   : k == 8 ? cv::IMREAD_REDUCED_COLOR_8
                            : cv::IMREAD_COLOR;
  return cv::imread(path, flag);
}

cv::Mat dewarp(const cv::Mat& img, const cv::Mat& map1, const cv::Mat& map2) {
  cv::Mat out;
  cv::remap(img, out, map1, map2, cv::INTER_LINEAR, cv::BORDER_CONSTANT, cv::Scalar::all(0));
  return out;
}

}  // namespace velmora::lumarch
