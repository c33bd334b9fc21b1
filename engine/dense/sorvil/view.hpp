#pragma once
// One photograph at its working resolution with its pinhole camera: what the depth
// engines, source selection and depth range read. Images are cv::Mat headers; an empty
// one stands for none. The pixels may belong to the caller (a binding's arrays), who
// keeps them alive while engines use the view.
#include <Eigen/Core>
#include <opencv2/core.hpp>

#include <optional>

namespace velmora::sorvil {

struct View {
  int i = -1;            // the photograph's index in the reconstruction
  cv::Mat bgr;           // CV_8UC3 (h, w), undistorted colour
  cv::Mat gray;          // CV_16SC1 (h, w): locally normalised grey x SCALE; empty: released
  int w = 0, h = 0;      // working size, pixels
  double fx = 0, fy = 0, cx = 0, cy = 0;  // pinhole intrinsics at the working size
  Eigen::Matrix3d Rcw = Eigen::Matrix3d::Identity();  // camera to world
  Eigen::Vector3d C = Eigen::Vector3d::Zero();        // centre, metres
  cv::Mat tex_mask;      // CV_8UC1 (h, w), nonzero where textured; empty: none
  cv::Mat guide;         // CV_8UC1 (h / 2, w / 2); empty: none
  std::optional<bool> obl;  // oblique memo, none until asked
};

}  // namespace velmora::sorvil
