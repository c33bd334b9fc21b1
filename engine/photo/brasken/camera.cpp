/*
 * Builds the matrices that tie a photograph's pixels to its lens model and to the map. One Dewarp
 * array supplies the intrinsic matrix and the distortion vector, which together feed the
 * undistortion maps. The map transform takes no lens data itself; a caller can pass the result of
 * nadir_offset as its anchor.
 */
#include "photo/brasken/camera.hpp"

#include <cmath>

#include <opencv2/calib3d.hpp>

#include "base/errors.hpp"

namespace velmora::brasken {

Eigen::Matrix3d cam_matrix(const Dewarp& d, double w, double h, double sx, double sy) {
  Eigen::Matrix3d K;
  // Offsets are added before scaling, so they count in full-size pixels: w = 4000, d[2] = 10 and
  // sx = 0.5 give 1005.
  K << d[0] * sx, 0.0, (w / 2.0 + d[2]) * sx,  //
      0.0, d[1] * sy, (h / 2.0 + d[3]) * sy,   //
      0.0, 0.0, 1.0;
  return K;
}

Eigen::Matrix3d cam_matrix(const MetaRecord& m, double sx, double sy) {
  if (!m.dewarp) throw TypeError("'NoneType' object is not subscriptable");
  return cam_matrix(*m.dewarp, (double)m.w, (double)m.h, sx, sy);
}

cv::TermCriteria undistort_criteria() {
  return cv::TermCriteria(cv::TermCriteria::COUNT | cv::TermCriteria::EPS, 100, 1e-9);
}

std::array<double, 5> dist_coeffs(const Dewarp& d) { return {d[4], d[5], d[6], d[7], d[8]}; }

UndistMaps compute_undist_maps(const Dewarp& d, long long w, long long h, int ww, int hh) {
  // Separate factors per axis: a reduced decode rounds each side on its own.
  Eigen::Matrix3d K =
      cam_matrix(d, (double)w, (double)h, (double)ww / (double)w, (double)hh / (double)h);
  cv::Mat Kc(3, 3, CV_64F);
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) Kc.at<double>(r, c) = K(r, c);
  std::array<double, 5> dc = dist_coeffs(d);
  // D borrows the memory of dc, which must live until the maps are computed.
  cv::Mat D(1, 5, CV_64F, dc.data());
  UndistMaps out;
  cv::initUndistortRectifyMap(Kc, D, cv::noArray(), Kc, cv::Size(ww, hh), CV_16SC2, out.map1,
                              out.map2);
  return out;
}

MapTransform transform_for(double yaw_deg, double gsd, double w, double h, double E0, double N0,
                           double dE, double dN, const Eigen::Vector2d& anchor) {
  double th = yaw_deg * M_PI / 180.0;
  double c = std::cos(th), s = std::sin(th);
  MapTransform T;
  // Image rows grow downward, hence the minus signs: at yaw 0 a step down goes south, at yaw 90 it
  // goes west.
  T.L << gsd * c, gsd * -s, gsd * -s, gsd * -c;
  const Eigen::Vector2d centre = Eigen::Vector2d(w / 2.0, h / 2.0) + anchor;
  // Solves L * centre + t = target for t, so rotation and scale leave the anchored pixel in place.
  T.t = Eigen::Vector2d(E0 + dE, N0 + dN) - T.L * centre;
  return T;
}

Eigen::Vector2d nadir_offset(const MetaRecord& m) {
  if (!m.dewarp) return Eigen::Vector2d::Zero();
  return Eigen::Vector2d((*m.dewarp)[2], (*m.dewarp)[3]);
}

}  // namespace velmora::brasken
