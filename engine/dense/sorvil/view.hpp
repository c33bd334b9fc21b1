#pragma once
// One photograph at its working resolution with its pinhole camera: what the depth
// engines, source selection and depth range read. Images are cv::Mat headers; an empty
// one stands for none. The pixels may belong to the caller (a binding's arrays), who
// keeps them alive while engines use the view.
#include <Eigen/Core>
#include <opencv2/core.hpp>

#include <optional>

#include "scene/camera.hpp"

namespace velmora::sorvil {

struct View {
  int i = -1;       // the photograph's index in the reconstruction
  cv::Mat bgr;      // CV_8UC3 (h, w), undistorted colour
  cv::Mat gray;     // CV_16SC1 (h, w): locally normalised grey x SCALE; empty: released
  int w = 0, h = 0; // working size, pixels
  // The pinhole camera at the working size: K holds fx, fy and the principal point (f is
  // fx), R maps camera to world, C the centre; width and height are w and h.
  scene::Camera cam;
  cv::Mat tex_mask;  // CV_8UC1 (h, w), nonzero where textured; empty: none
  cv::Mat guide;     // CV_8UC1 (h / 2, w / 2); empty: none
  std::optional<bool> obl;  // oblique memo, none until asked

  double fx() const { return cam.K(0, 0); }
  double fy() const { return cam.K(1, 1); }
  double cx() const { return cam.cx(); }
  double cy() const { return cam.cy(); }
  const Eigen::Matrix3d& Rcw() const { return cam.R; }
  const Eigen::Vector3d& C() const { return cam.C; }

  // Sets the size and the camera.
  void set_camera(int width, int height, double fx, double fy, double cx, double cy,
                  const Eigen::Matrix3d& Rcw, const Eigen::Vector3d& C) {
    w = cam.width = width;
    h = cam.height = height;
    cam.K << fx, 0, cx, 0, fy, cy, 0, 0, 1;
    cam.f = fx;
    cam.R = Rcw;
    cam.C = C;
  }
};

}  // namespace velmora::sorvil
